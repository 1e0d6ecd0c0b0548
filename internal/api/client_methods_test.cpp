/*
 * Checks that the API client sends each operation with the right HTTP method, path, query and
 * body, and accepts an answer only when it holds what that operation returns. Each test starts a
 * FakeServer whose handler picks the reply, builds a Client against its base URL, and then reads
 * back the requests the server saw. The shared `Fitting` handler gives the first test a
 * well-formed answer for every operation, so only the request itself is under test. The later
 * tests swap in broken or wrong-kind answers to pin the exact error text, and check that each one
 * is classed as ErrUnreachable.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/api/client.hpp"
#include "internal/testing/endless_server.hpp"
#include "internal/testing/fake_server.hpp"

namespace tesk::api {
namespace {

// The start of the text of an answer the client cannot use.
const std::string kUnusable = std::string(ErrUnusable.text()) + ": ";

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeServer;

// Builds the background context once, on the first call, and returns it by reference, so every
// client call in these tests gets the same context.
const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Every JSON answer is one CFE that also lists itself in `cfes` and holds
// what names every other record (a user, a login, a token, an emisor, a CAE,
// an application, a received CFE, a certificate, a month's view) and the
// list of every list answer; each record ignores the keys of the others. A
// month's mail, whose `to` is a list, has its own.
constexpr const char* kOneCFE =
    R"({"ok":true,"data":{"type":111,"series":"A","number":7,"email":"x@y.uy",)"
    R"("cfes":[{"type":111,"series":"A","number":7}],"poll_secret":"p","user_code":"WXYZ-1234",)"
    R"("secret":"s","ruc":"210000000019","cae":{"id":"90260000001"},"application":{"id":1},"id":5,)"
    R"("serial":"3A1F","valid_from":"2026-01-01T00:00:00-03:00","valid_to":"2028-01-01T00:00:00-03:00",)"
    R"("certificate":{"serial":"3A1F","valid_from":"2026-01-01T00:00:00-03:00","valid_to":"2028-01-01T00:00:00-03:00"},)"
    R"("summary":{"month":"2026-11"},"emisores":[],"members":[],"received":[],"tokens":[],"alerts":null,"items":[]}})";
// MailMonth rejects a report whose `to` list is empty, so this answer names one recipient; kOneCFE
// has no `to` at all.
constexpr const char* kMonthMail = R"({"ok":true,"data":{"to":["x@y.uy"]}})";

// A fake API answering every operation with what it claims: kOneCFE for
// JSON (kMonthMail for a month's mail), and for raw downloads the first
// bytes of a signed CFE, a PDF, a workbook, a ledger or a logo, by the path.
FakeResponse Fitting(const FakeRequest& r) {
  // Requests that ask for JSON get a JSON record; raw downloads send no such Accept header and are
  // told apart by their path suffix alone.
  if (r.Header("Accept") == "application/json") {
    return FakeResponse{200, "application/json", r.path.ends_with("/2026-11/mail") ? kMonthMail : kOneCFE};
  }
  if (r.path.ends_with("/xml")) return FakeResponse{200, "application/xml", "<CFE/>"};
  if (r.path.ends_with("/preview")) return FakeResponse{200, "application/pdf", "%PDF-1.4"};
  if (r.path.ends_with("/spreadsheet")) return FakeResponse{200, "application/zip", "PK\x03\x04"};
  if (r.path.ends_with("/export")) {
    // The length of 16 keeps the NUL at the end of the signature; constructing from the bare
    // literal would stop at that NUL and leave 15 bytes.
    return FakeResponse{200, "application/octet-stream", std::string("SQLite format 3\0", 16)};
  }
  // Any other raw path, which in these cases is only the logo, falls through to the PNG signature.
  return FakeResponse{200, "image/png", "\x89PNG\r\n\x1A\n"};
}

// Runs every client operation twice, with dry_run false and true, and checks that each call sends
// exactly one request with the expected method and target. A dry run still reaches the server; it
// differs only by its query.
TEST(ClientMethods, MethodsPathsQueriesAndDryRuns) {
  FakeServer fake(Fitting);
  const Client c(fake.base_url(), "t");
  const std::string r = "210000000019";
  struct Case {
    std::string name;
    std::function<base::Status(bool dry_run)> run;  // the argument is ignored by the reads
    std::string method;
    std::string target;    // path and query without any dry_run
    // True only for the writes, whose dry run adds "?dry_run=true" to the target; the reads ignore
    // the flag, so both runs send the same target.
    bool has_dry_run;
  };
  // Reduces a result that carries a value to a bare Status, so operations with different return
  // types fit one std::function; Logout, RevokeToken, Revoke and Export already return a Status
  // and skip it.
  auto done = [](const auto& result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return base::Ok();
  };
  // Some targets here pin encoding rules. Member names are percent-encoded in the path (a slash to
  // %2F, a space to %20). Query values use + for spaces and percent-encode '&' and the UTF-8 bytes
  // of 'í'. A lowercase series such as "a" or "b" is sent uppercase. Empty filters are left out,
  // except CFEsOn, which keeps an empty `date=`. ReceivedOn with unanswered set sends only
  // `unanswered=true` and drops the date. In every case shown, the query keys come out in name
  // order.
  const Case cases[] = {
      {"StartLogin", [&](bool) { return done(c.StartLogin(Bg(), {"a@b.uy", "cli", "laptop"})); }, "POST", "/v1/login",
       false},
      {"Me", [&](bool) { return done(c.Me(Bg())); }, "GET", "/v1/me", false},
      {"Logout", [&](bool) { return c.Logout(Bg()); }, "POST", "/v1/logout", false},
      {"Tokens", [&](bool) { return done(c.Tokens(Bg())); }, "GET", "/v1/tokens", false},
      {"CreateToken", [&](bool d) { return done(c.CreateToken(Bg(), {.Name = "ci"}, d)); }, "POST", "/v1/tokens",
       true},
      {"RevokeToken", [&](bool d) { return c.RevokeToken(Bg(), 42, d); }, "DELETE", "/v1/tokens/42", true},
      {"Emisores", [&](bool) { return done(c.Emisores(Bg())); }, "GET", "/v1/emisores", false},
      {"Emisor", [&](bool) { return done(c.Emisor(Bg(), r)); }, "GET", "/v1/emisores/" + r, false},
      {"SetProfile", [&](bool d) { return done(c.SetProfile(Bg(), r, cfe::Issuer{}, d)); }, "PUT",
       "/v1/emisores/" + r + "/profile", true},
      {"Logo", [&](bool) { return done(c.Logo(Bg(), r)); }, "GET", "/v1/emisores/" + r + "/profile/logo", false},
      {"SetLogo", [&](bool d) { return done(c.SetLogo(Bg(), r, "GIF89a", d)); }, "PUT",
       "/v1/emisores/" + r + "/profile/logo", true},
      {"RemoveLogo", [&](bool d) { return done(c.RemoveLogo(Bg(), r, d)); }, "DELETE",
       "/v1/emisores/" + r + "/profile/logo", true},
      {"Preview", [&](bool) { return done(c.Preview(Bg(), r, {})); }, "POST", "/v1/emisores/" + r + "/cfes/preview",
       false},
      {"PreviewTotals", [&](bool) { return done(c.PreviewTotals(Bg(), r, {})); }, "POST",
       "/v1/emisores/" + r + "/cfes/preview", false},
      {"RUT", [&](bool) { return done(c.RUT(Bg(), r, "219999990016")); }, "GET",
       "/v1/emisores/" + r + "/rut/219999990016", false},
      {"Items", [&](bool) { return done(c.Items(Bg(), r, "", "")); }, "GET", "/v1/emisores/" + r + "/items", false},
      {"Items with words", [&](bool) { return done(c.Items(Bg(), r, "caja roja", "219999990016")); }, "GET",
       "/v1/emisores/" + r + "/items?q=caja+roja&receptor=219999990016", false},
      {"ImportCAE", [&](bool d) { return done(c.ImportCAE(Bg(), r, "<CAE/>", d)); }, "POST",
       "/v1/emisores/" + r + "/caes", true},
      {"Alerts", [&](bool) { return done(c.Alerts(Bg(), r)); }, "GET", "/v1/emisores/" + r + "/alerts", false},
      {"Certificate", [&](bool) { return done(c.Certificate(Bg(), r)); }, "GET", "/v1/emisores/" + r + "/certificate",
       false},
      {"ReplaceCertificate", [&](bool d) { return done(c.ReplaceCertificate(Bg(), r, "p12", "pin", d)); }, "PUT",
       "/v1/emisores/" + r + "/certificate", true},
      {"Members", [&](bool) { return done(c.Members(Bg(), r)); }, "GET", "/v1/emisores/" + r + "/members", false},
      {"Grant", [&](bool d) { return done(c.Grant(Bg(), r, "a/b@c.uy", {.Role = "viewer"}, d)); }, "PUT",
       "/v1/emisores/" + r + "/members/a%2Fb@c.uy", true},
      {"Revoke", [&](bool d) { return c.Revoke(Bg(), r, "a b@c.uy", d); }, "DELETE",
       "/v1/emisores/" + r + "/members/a%20b@c.uy", true},
      {"Issue", [&](bool d) { return done(c.Issue(Bg(), r, {}, d)); }, "POST", "/v1/emisores/" + r + "/cfes", true},
      {"CFEsOn", [&](bool) { return done(c.CFEsOn(Bg(), r, "")); }, "GET", "/v1/emisores/" + r + "/cfes?date=",
       false},
      {"CFEsTo", [&](bool) { return done(c.CFEsTo(Bg(), r, "219999990016", "", "2026-11-30")); }, "GET",
       "/v1/emisores/" + r + "/cfes?receptor=219999990016&to=2026-11-30", false},
      {"CFEsNamed", [&](bool) { return done(c.CFEsNamed(Bg(), r, "Ana & Cía", "2026-11-01", "")); }, "GET",
       "/v1/emisores/" + r + "/cfes?from=2026-11-01&receptor_name=Ana+%26+C%C3%ADa", false},
      {"CFEByKey", [&](bool) { return done(c.CFEByKey(Bg(), r, "k-1")); }, "GET", "/v1/emisores/" + r + "/cfes?key=k-1",
       false},
      {"CFE", [&](bool) { return done(c.CFE(Bg(), r, 111, "a", 7)); }, "GET", "/v1/emisores/" + r + "/cfes/111/A/7",
       false},
      {"Mail", [&](bool d) { return done(c.Mail(Bg(), r, 101, "b", 8, "x@y.uy", d)); }, "POST",
       "/v1/emisores/" + r + "/cfes/101/B/8/mail", true},
      {"Apply", [&](bool d) { return done(c.Apply(Bg(), r, 111, "A", 7, {}, d)); }, "POST",
       "/v1/emisores/" + r + "/cfes/111/A/7/applications", true},
      {"ReverseApplication", [&](bool d) { return done(c.ReverseApplication(Bg(), r, 9, d)); }, "DELETE",
       "/v1/emisores/" + r + "/applications/9", true},
      {"SignedXML", [&](bool) { return done(c.SignedXML(Bg(), r, 111, "A", 7)); }, "GET",
       "/v1/emisores/" + r + "/cfes/111/A/7/xml", false},
      {"Export",
       [&](bool) { return c.Export(Bg(), r, {.open = nullptr, .write = [](std::string_view) { return base::Ok(); }}); },
       "GET", "/v1/emisores/" + r + "/export", false},
      {"ReceivedOn", [&](bool) { return done(c.ReceivedOn(Bg(), r, "2026-11-07", false)); }, "GET",
       "/v1/emisores/" + r + "/received?date=2026-11-07", false},
      {"ReceivedOn unanswered", [&](bool) { return done(c.ReceivedOn(Bg(), r, "2026-11-07", true)); }, "GET",
       "/v1/emisores/" + r + "/received?unanswered=true", false},
      {"AnswerReceived", [&](bool d) { return done(c.AnswerReceived(Bg(), r, 5, {.Answer = "accepted"}, d)); },
       "POST", "/v1/emisores/" + r + "/received/5/answer", true},
      {"Month", [&](bool) { return done(c.Month(Bg(), r, "2026-11")); }, "GET", "/v1/emisores/" + r + "/months/2026-11",
       false},
      {"MonthSpreadsheet", [&](bool) { return done(c.MonthSpreadsheet(Bg(), r, "2026-11")); }, "GET",
       "/v1/emisores/" + r + "/months/2026-11/spreadsheet", false},
      {"MailMonth", [&](bool d) { return done(c.MailMonth(Bg(), r, "2026-11", d)); }, "POST",
       "/v1/emisores/" + r + "/months/2026-11/mail", true},
  };
  for (const auto& tc : cases) {
    for (bool dry_run : {false, true}) {
      // The count is taken before each call so that a retry or an extra request shows up as a size
      // mismatch instead of passing unnoticed.
      const size_t before = fake.requests().size();
      auto st = tc.run(dry_run);
      ASSERT_TRUE(st) << tc.name << ": " << st.error().message();
      const auto seen = fake.requests();
      ASSERT_EQ(seen.size(), before + 1) << tc.name;
      EXPECT_EQ(seen.back().method, tc.method) << tc.name;
      std::string want = tc.target;
      // None of the write targets carries a query of its own, so the dry-run flag always begins
      // the query with '?'.
      if (dry_run && tc.has_dry_run) want += "?dry_run=true";
      EXPECT_EQ(seen.back().target, want) << tc.name << (dry_run ? " (dry run)" : "");
    }
  }
}

// Checks what the client puts in request bodies and headers, and how it reads particular answers:
// a login that is still pending, a header the server sets on an issued CFE, and a member record.
TEST(ClientMethods, BodiesAndAnswers) {
  FakeServer fake([](const FakeRequest& r) {
    if (r.path == "/v1/login/collect") {
      // A poll secret of "wait" gets a 428 with code login_pending, which the client must report
      // as a pending login, not as a failure.
      if (r.body.find("\"wait\"") != std::string::npos) {
        return FakeResponse{
            428, "application/json",
            R"({"ok":false,"error":{"code":"login_pending","message":"the login is not confirmed yet"}})"};
      }
      return FakeResponse{200, "application/json", R"({"ok":true,"data":{"token":"tok-9"}})"};
    }
    // An issued CFE comes back as 201 with a Tesk-Environment header; the client takes the
    // environment from that header and the CFE from the body.
    if (r.path.ends_with("/cfes") && r.method == "POST") {
      return FakeResponse{201,
                          "application/json",
                          R"({"ok":true,"data":{"type":111,"series":"A","number":8,"replayed":true}})",
                          {{"Tesk-Environment", "testing"}}};
    }
    // Only Preview sends no Accept header, so only it gets a PDF from here.
    if (r.Header("Accept").empty()) return FakeResponse{200, "application/pdf", "%PDF-1.4"};
    // The certificate here carries dates without a time, and ReplaceCertificate still accepts it.
    if (r.path.ends_with("/certificate")) {
      return FakeResponse{200, "application/json",
                          R"({"ok":true,"data":{"certificate":{"serial":"3A1F","valid_from":"2026-01-01",)"
                          R"("valid_to":"2028-01-01"}}})"};
    }
    // Every other JSON request, which here means Grant, gets a member record.
    return FakeResponse{200, "application/json", R"({"ok":true,"data":{"email":"x@y.uy","role":"admin"}})"};
  });
  const Client c(fake.base_url(), "t");

  // The 428 answer is not an error: the result holds pending set and an empty token.
  auto pending = c.CollectLogin(Bg(), "wait");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_TRUE(pending->pending);
  EXPECT_EQ(pending->token, "");
  auto collected = c.CollectLogin(Bg(), "go");
  ASSERT_TRUE(collected);
  EXPECT_FALSE(collected->pending);
  EXPECT_EQ(collected->token, "tok-9");
  // The poll secret goes in a JSON body under `poll_secret`.
  EXPECT_EQ(fake.requests().back().body, R"({"poll_secret":"go"})");

  auto issued = c.Issue(Bg(), "210000000019", {.Key = "k1"}, false);
  ASSERT_TRUE(issued) << issued.error().message();
  // The environment comes from the response header, while the number and the replayed flag come
  // from the JSON body.
  EXPECT_EQ(issued->environment, "testing");
  EXPECT_EQ(issued->cfe.Number, 8);
  EXPECT_TRUE(issued->cfe.Replayed);

  auto member = c.Grant(Bg(), "210000000019", "x@y.uy", {.Role = "admin"}, false);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->Role, "admin");
  EXPECT_EQ(fake.requests().back().body, R"({"role":"admin"})");

  ASSERT_TRUE(c.ReplaceCertificate(Bg(), "210000000019", "p12", "pin", false));
  // The raw "p12" argument is not sent as it is; the `pkcs12` field holds the encoded form pinned
  // here, and the password goes alongside it in a JSON body.
  EXPECT_EQ(fake.requests().back().body, R"({"pkcs12":"cDEy","password":"pin"})");
  EXPECT_EQ(fake.requests().back().Header("Content-Type"), "application/json");

  // The preview asked as a PDF takes no Accept header; its totals ask for JSON.
  ASSERT_TRUE(c.Preview(Bg(), "210000000019", {}));
  EXPECT_EQ(fake.requests().back().Header("Accept"), "");
  ASSERT_TRUE(c.PreviewTotals(Bg(), "210000000019", {}));
  EXPECT_EQ(fake.requests().back().Header("Accept"), "application/json");
}

// CFEByKey must find exactly one CFE for a key. Two, zero or a null list are each unusable, and an
// answer with no `cfes` key fails with the general missing-list message.
TEST(ClientMethods, CFEByKeyWantsExactlyOne) {
  std::string answer;
  // The handler captures `answer` by reference, so each case changes the reply before it calls the
  // client.
  FakeServer fake([&](const FakeRequest&) { return FakeResponse{200, "application/json", answer}; });
  const Client c(fake.base_url(), "t");
  struct Case {
    std::string body;
    std::string error;
  };
  // A null `cfes` counts here as zero, and so fails, while CFEsOn accepts the same null as an
  // empty list.
  const Case cases[] = {
      {R"({"ok":true,"data":{"cfes":[{"type":101,"series":"A","number":1},{"type":101,"series":"A","number":2}]}})",
       kUnusable + "2 CFE for one key"},
      {R"({"ok":true,"data":{"cfes":[]}})", kUnusable + "0 CFE for one key"},
      {R"({"ok":true,"data":{"cfes":null}})", kUnusable + "0 CFE for one key"},
      {R"({"ok":true,"data":{}})",
       kUnusable + "the tesk API's answer to GET /v1/emisores/210000000019/cfes holds no list of CFE: it has no cfes"},
  };
  for (const auto& tc : cases) {
    answer = tc.body;
    auto got = c.CFEByKey(Bg(), "210000000019", "k");
    ASSERT_FALSE(got) << tc.body;
    EXPECT_EQ(got.error().message(), tc.error);
    // An unusable answer is classed as ErrUnreachable, the same class as a server that cannot be
    // reached.
    EXPECT_TRUE(base::Is(got.error(), ErrUnreachable));
  }
  answer = R"({"ok":true,"data":{"cfes":[{"type":101,"series":"B","number":3}]}})";
  auto one = c.CFEByKey(Bg(), "210000000019", "k");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->Number, 3);
  EXPECT_EQ(one->Series, "B");
}

// An ok answer is believed only when it holds what the operation returns:
// a record, and in it what the commands cannot go without.
TEST(ClientMethods, AnOkAnswerHoldsWhatTheOperationReturns) {
  // One server serves every case below; each case sets `answer` and then runs the one operation
  // whose checks it breaks.
  std::string answer;
  FakeServer fake([&](const FakeRequest&) { return FakeResponse{200, "application/json", answer}; });
  const Client c(fake.base_url(), "t");
  const std::string r = "210000000019";
  auto done = [](const auto& result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return base::Ok();
  };
  auto issue = [&] { return done(c.Issue(Bg(), r, {}, false)); };
  auto me = [&] { return done(c.Me(Bg())); };
  auto emisor = [&] { return done(c.Emisor(Bg(), r)); };
  auto on = [&] { return done(c.CFEsOn(Bg(), r, "2026-11-07")); };
  struct Case {
    std::string body;
    std::function<base::Status()> run;
    std::string error;  // after kUnusable and "the tesk API's answer to "
  };
  // Each case breaks one rule. The rules are: data missing or null; a key the record requires
  // missing (nested keys are named by their dotted path, such as summary.month or
  // certificate.serial); a value of the wrong JSON type; a list with one bad entry; an empty
  // recipient list. Type errors come from the JSON reader and follow a colon instead of "holds
  // no".
  const Case cases[] = {
      {R"({"ok":true,"data":null})", issue, "POST /v1/emisores/210000000019/cfes holds no CFE"},
      {R"({"ok":true})", issue, "POST /v1/emisores/210000000019/cfes holds no CFE"},
      {R"({"ok":true,"data":{"type":101,"series":"A"}})", issue,
       "POST /v1/emisores/210000000019/cfes holds no CFE: it has no number"},
      {R"({"ok":true,"data":{"type":101,"number":4}})", issue,
       "POST /v1/emisores/210000000019/cfes holds no CFE: it has no series"},
      {R"({"ok":true,"data":{"token":{"id":3}}})", me, "GET /v1/me holds no user: it has no email"},
      {R"({"ok":true,"data":"x@y.uy"})", me, "GET /v1/me: json: want an object, got string"},
      {R"({"ok":true,"data":{"ruc":210000000019}})", emisor,
       "GET /v1/emisores/210000000019: json: ruc: want a string, got number"},
      {R"({"ok":true,"data":null})", on, "GET /v1/emisores/210000000019/cfes holds no list of CFE"},
      {R"({"ok":true,"data":{"cfes":[{"type":101,"number":4}]}})", on,
       "GET /v1/emisores/210000000019/cfes holds no list of CFE: it has no series"},
      // A list answer without its list is no empty list.
      {R"({"ok":true,"data":{"date":"2026-11-07"}})", on,
       "GET /v1/emisores/210000000019/cfes holds no list of CFE: it has no cfes"},
      {R"({"ok":true,"data":{"tokens":[{"id":3},{"email":"a@b.uy"}]}})", [&] { return done(c.Tokens(Bg())); },
       "GET /v1/tokens holds no list of tokens: it has no id"},
      {R"({"ok":true,"data":{"serial":"3A1F","valid_from":"2026-01-01T00:00:00-03:00"}})",
       [&] { return done(c.Certificate(Bg(), r)); },
       "GET /v1/emisores/210000000019/certificate holds no certificate: it has no valid_to"},
      {R"({"ok":true,"data":{"previous":{"serial":"3A1F"}}})",
       [&] { return done(c.ReplaceCertificate(Bg(), r, "p12", "pw", true)); },
       "PUT /v1/emisores/210000000019/certificate holds no certificate: it has no certificate.serial"},
      {R"({"ok":true,"data":{"environment":"testing"}})", [&] { return done(c.RUT(Bg(), r, "219999830019")); },
       "GET /v1/emisores/210000000019/rut/219999830019 holds no RUT record: it has no ruc"},
      {R"({"ok":true,"data":{"summary":{"sales":[]}}})", [&] { return done(c.Month(Bg(), r, "2026-11")); },
       "GET /v1/emisores/210000000019/months/2026-11 holds no month view: it has no summary.month"},
      {R"({"ok":true,"data":{}})", [&] { return done(c.CollectLogin(Bg(), "p")); },
       "POST /v1/login/collect holds no token"},
      {R"({"ok":true,"data":{"token":{"id":3}}})", [&] { return done(c.CreateToken(Bg(), {}, false)); },
       "POST /v1/tokens holds no token: it has no secret"},
      {R"({"ok":true,"data":{"ruc":"210000000019","profile":{"name":"Empresa"}}})", emisor,
       "GET /v1/emisores/210000000019 holds no emisor: it has no profile.ruc"},
      {R"({"ok":true,"data":{"emisores":[{"ruc":"210000000019"},{"name":"Otra"}]}})",
       [&] { return done(c.Emisores(Bg())); }, "GET /v1/emisores holds no list of emisores: it has no ruc"},
      {R"({"ok":true,"data":{"final":true,"to":[]}})", [&] { return done(c.MailMonth(Bg(), r, "2026-11", false)); },
       "POST /v1/emisores/210000000019/months/2026-11/mail holds no mail report: it has no recipients"},
  };
  for (const auto& tc : cases) {
    answer = tc.body;
    auto st = tc.run();
    ASSERT_FALSE(st) << tc.body;
    // Every message is kUnusable, then "the tesk API's answer to ", then the method and path, then
    // what was wrong.
    EXPECT_EQ(st.error().message(), kUnusable + "the tesk API's answer to " + tc.error);
    EXPECT_TRUE(base::Is(st.error(), ErrUnreachable)) << tc.body;
  }
  // A dry run makes no token, so its answer may hold no secret.
  answer = R"({"ok":true,"data":{"token":{"id":3}}})";
  // The same answer that fails the real CreateToken case above passes here, because the secret is
  // only required when dry_run is false.
  EXPECT_TRUE(c.CreateToken(Bg(), {}, true));
  // A list written as null is an empty list, as the API writes none.
  answer = R"({"ok":true,"data":{"date":"2026-11-07","cfes":null}})";
  auto none = c.CFEsOn(Bg(), r, "2026-11-07");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// A raw download is used only when its first bytes show what it claims to
// be; the export's stream is not even opened otherwise.
TEST(ClientMethods, ADownloadIsWhatItClaims) {
  std::string body;
  FakeServer fake([&](const FakeRequest&) { return FakeResponse{200, "application/octet-stream", body}; });
  const Client c(fake.base_url(), "t");
  const std::string r = "210000000019";
  // A whole signature followed by more bytes; the last case below shows that a prefix of the
  // signature is not enough.
  const std::string ledger = std::string("SQLite format 3\0", 16) + "pages";
  int opened = 0;
  std::string exported;
  auto done = [](const auto& result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return base::Ok();
  };
  auto signed_xml = [&] { return done(c.SignedXML(Bg(), r, 111, "A", 7)); };
  auto preview = [&] { return done(c.Preview(Bg(), r, {})); };
  auto workbook = [&] { return done(c.MonthSpreadsheet(Bg(), r, "2026-11")); };
  auto logo = [&] { return done(c.Logo(Bg(), r)); };
  // Export streams into `into`. `opened` counts calls to open and `exported` collects each written
  // chunk, so the test can see whether the stream was touched.
  auto export_ = [&] {
    Stream into;
    into.open = [&] {
      ++opened;
      return base::Ok();
    };
    into.write = [&](std::string_view chunk) {
      exported.append(chunk);
      return base::Ok();
    };
    return c.Export(Bg(), r, into);
  };
  struct Case {
    std::string name;
    std::function<base::Status()> run;
    std::string body;
    std::string error;  // "" when it is taken
  };
  const std::string xml_path = "GET /v1/emisores/210000000019/cfes/111/A/7/xml";
  // A signed CFE may start with a UTF-8 BOM and whitespace before the '<'. Logos take PNG or JPEG
  // only, so GIF is refused. An empty body or a JSON envelope is never taken for a raw download.
  const Case cases[] = {
      {"signed CFE", signed_xml, "<?xml version=\"1.0\"?><CFE/>", ""},
      {"signed CFE after a BOM and blanks", signed_xml, "\xEF\xBB\xBF \r\n\t<CFE/>", ""},
      {"JSON for a signed CFE", signed_xml, R"({"ok":true,"data":null})", xml_path + " is not a signed CFE"},
      {"nothing for a signed CFE", signed_xml, "", xml_path + " is not a signed CFE"},
      {"PDF", preview, "%PDF-1.4\n", ""},
      {"HTML for a PDF", preview, "<html>maintenance</html>",
       "POST /v1/emisores/210000000019/cfes/preview is not a PDF"},
      {"workbook", workbook, std::string("PK\x03\x04", 4), ""},
      {"HTML for a workbook", workbook, "<html/>",
       "GET /v1/emisores/210000000019/months/2026-11/spreadsheet is not a workbook"},
      {"PNG logo", logo, "\x89PNG\r\n\x1A\nIHDR", ""},
      {"JPEG logo", logo, "\xFF\xD8\xFF\xE0", ""},
      {"GIF logo", logo, "GIF89a", "GET /v1/emisores/210000000019/profile/logo is not a PNG or JPEG image"},
      {"HTML for a logo", logo, "<html/>", "GET /v1/emisores/210000000019/profile/logo is not a PNG or JPEG image"},
      {"ledger", export_, ledger, ""},
      {"HTML for a ledger", export_, "<html><body>maintenance</body></html>",
       "GET /v1/emisores/210000000019/export is not a ledger"},
      {"a ledger's first bytes alone", export_, "SQLite", "GET /v1/emisores/210000000019/export is not a ledger"},
  };
  for (const auto& tc : cases) {
    body = tc.body;
    opened = 0;
    exported.clear();
    auto st = tc.run();
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().message(), kUnusable + "the tesk API's answer to " + tc.error);
    EXPECT_TRUE(base::Is(st.error(), ErrUnreachable)) << tc.name;
    // Each rejected export leaves `opened` at zero: the first bytes are checked before the stream
    // is opened, so a bad answer writes nothing.
    EXPECT_EQ(opened, 0) << tc.name;
  }
  // On the success path the stream is opened exactly once and receives the body byte for byte, NUL
  // included.
  body = ledger;
  opened = 0;
  exported.clear();
  ASSERT_TRUE(export_());
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(exported, ledger);
}

// A download over the cap is cut at the cap and is no usable answer.
TEST(ClientMethods, ADownloadOverTheCapIsUnusable) {
  // Serves an answer that never ends, so the client must stop at its size cap instead of reading
  // forever.
  testing::EndlessServer endless("<CFE>", "application/xml");
  const std::string url = endless.url("");
  const Client c(url, "t");
  auto xml = c.SignedXML(Bg(), "210000000019", 111, "A", 7);
  ASSERT_FALSE(xml);
  EXPECT_TRUE(base::Is(xml.error(), ErrUnreachable));
  // The error carries both classes at once: unusable answer (ErrUnreachable) and oversized read
  // (sys::ErrTooLarge). The message gives the cap in bytes.
  EXPECT_TRUE(base::Is(xml.error(), sys::ErrTooLarge));
  EXPECT_EQ(xml.error().message(),
            kUnusable +
                "the tesk API's answer to GET /v1/emisores/210000000019/cfes/111/A/7/xml: answer too large: more "
                "than 67108864 bytes");
}

}  // namespace
}  // namespace tesk::api
