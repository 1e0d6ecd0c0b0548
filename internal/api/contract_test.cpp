/*
 * Checks the JSON contract of the api records. Requests leave out fields that were not set, decode
 * errors on secret fields name the key but never the value, and each answer record, filled or
 * short, survives a strict parse, decode and marshal round trip byte for byte. The helper again
 * chains base::json::Parse, strict base::record::Decode and Marshal, so any unknown key, reordered
 * member or changed number form shows up as a string mismatch. Nested sales and emisor profiles
 * come from cfe::samples and are written with cfe::Marshal, so the expected text follows that
 * serializer.
 */
#include "internal/api/contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/api/rut.hpp"
#include "internal/cfe/testing.hpp"

namespace tesk::api {
namespace {

using cfe::samples::D;

// Reads `text` strictly into an R and writes it again.
template <class R>
std::string again(std::string_view text) {
  // A parse failure is returned as text prefixed "parse: " rather than failing here, so the
  // caller's EXPECT_EQ prints it next to the expected JSON.
  auto v = base::json::Parse(text);
  if (!v) return "parse: " + v.error().message();
  // Value-initialised, so members absent from the JSON keep their defaults; Marshal must then
  // leave those defaults out for the round trip to match.
  R r{};
  // Strict decoding fails on keys the record does not know, so a case with a misspelled or extra
  // member fails here instead of being dropped silently.
  if (auto st = base::record::Decode(*v, &r, {.strict = true}); !st) return "decode: " + st.error().message();
  // The result is compared with the input text exactly, so key order, empty-versus-absent choices
  // and decimal forms must all come back unchanged.
  return Marshal(r);
}

// With only a sale set, the issue request writes no key and no ui_value member. Once Key is set,
// it is written first, before sale.
TEST(Requests, LeaveOutWhatIsNotGiven) {
  IssueRequest issue{.Sale = SaleRecord{cfe::samples::Ticket()}};
  const std::string text = Marshal(issue);
  // Only the prefix is checked, which keeps the test independent of the sample ticket's contents.
  EXPECT_TRUE(text.starts_with(R"({"sale":{)")) << text;
  EXPECT_EQ(text.find("\"key\""), std::string::npos);
  EXPECT_EQ(text.find("\"ui_value\""), std::string::npos);
  issue.Key = "k-1";
  EXPECT_TRUE(Marshal(issue).starts_with(R"({"key":"k-1","sale":{)"));

  // Records with nothing set marshal to an empty object, not to members holding null, zero or
  // empty strings.
  EXPECT_EQ(Marshal(PreviewRequest{}), "{}");
  EXPECT_EQ(Marshal(TokenSecret{}), "{}");
  EXPECT_EQ(Marshal(EmptyObject{}), "{}");
  // Decimals are written as JSON strings with trailing zeros dropped. D("100.50") becomes "100.5"
  // and D("40.250") becomes "40.25", while "1000" stays as written. Rate is absent when unset.
  EXPECT_EQ(Marshal(ApplicationRequest{.Collection = {.Type = 111, .Series = "A", .Number = 2}, .Amount = D("100.50")}),
            R"({"collection":{"type":111,"series":"A","number":2},"amount":"100.5"})");
  EXPECT_EQ(Marshal(ApplicationRequest{.Collection = {.Type = 111, .Series = "A", .Number = 2},
                                       .Amount = D("1000"),
                                       .Rate = D("40.250")}),
            R"({"collection":{"type":111,"series":"A","number":2},"amount":"1000","rate":"40.25"})");
  // PKCS12 bytes are written as padded base64. Four raw bytes give one full three-byte group plus
  // one leftover byte, so eight characters ending in "==".
  EXPECT_EQ(Marshal(CertificateRequest{.PKCS12 = {std::string("\x30\x82\x00\xff", 4)}, .Password = "1234"}),
            R"({"pkcs12":"MIIA/w==","password":"1234"})");
  // Plain string members are written in declaration order with no extra keys.
  EXPECT_EQ(Marshal(TokenRequest{.Name = "ci", .Environment = "testing"}),
            R"({"name":"ci","environment":"testing"})");
  EXPECT_EQ(Marshal(AnswerRequest{.Answer = "rejected"}), R"({"answer":"rejected"})");
}

// A secret that does not read is named by its key; its value never enters
// the error.
TEST(Requests, SecretsStayOutOfErrors) {
  // Each case pairs malformed JSON with a decoder for one record type and the exact error message
  // expected from it.
  struct Case {
    std::string json;
    std::function<base::Status(const base::json::Value&)> decode;
    std::string want;
  };
  // The empty record is copied into a mutable lambda, so each decode writes into its own instance.
  // It passes default options, unlike the strict round trip in again, so only the type errors on
  // known keys are being tested.
  auto into = [](auto record) {
    return [record](const base::json::Value& v) mutable { return base::record::Decode(v, &record, {}); };
  };
  // Every secret-bearing value here is a distinctive string, array, object or long number. Each
  // expected message holds only "json:", the key and the kind of failure, so an exact match shows
  // the value never reached the error.
  const Case cases[] = {
      {R"({"pkcs12":"c2VjcmV0LXBrY3MxMi1ieXRlcw=!=","password":"pin"})", into(CertificateRequest{}),
       "json: pkcs12: not base64"},
      {R"({"pkcs12":"","password":98765432})", into(CertificateRequest{}),
       "json: password: want a string, got number"},
      {R"({"link_secret":["s3cr3t-link"]})", into(LinkRequest{}), "json: link_secret: want a string, got array"},
      {R"({"poll_secret":{"s3cr3t":1}})", into(CollectRequest{}), "json: poll_secret: want a string, got object"},
      {R"({"token":12345678901234})", into(TokenSecret{}), "json: token: want a string, got number"},
      {R"({"token":{"id":1},"secret":31415926535})", into(TokenCreated{}),
       "json: secret: want a string, got number"},
  };
  // The JSON itself must parse, so the failure being checked can only come from the record
  // decoder.
  for (const Case& c : cases) {
    auto v = base::json::Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto st = c.decode(*v);
    // Decoding must fail; a success would mean the malformed secret was accepted.
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message(), c.want) << c.json;
  }

  // A well-formed certificate request decodes strictly, and its base64 pkcs12 comes back as the
  // same four bytes the marshal check above wrote.
  CertificateRequest read;
  auto v = base::json::Parse(R"({"pkcs12":"MIIA/w==","password":"1234"})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(base::record::Decode(*v, &read, {.strict = true}));
  EXPECT_EQ(read.PKCS12.Data, std::string("\x30\x82\x00\xff", 4));
}

// Every answer record, filled, reads back unchanged in its key order; the
// short forms show what each leaves out or writes as null.
TEST(Answers, ReadBackUnchanged) {
  // Each case names the record, holds its round-trip function and the JSON expected back verbatim.
  struct Case {
    std::string name;
    std::function<std::string(std::string_view)> again;
    std::string json;
  };
  // Built with cfe::Marshal, so the nested sale and profile text is whatever that serializer
  // writes for the samples. Strict decoding still has to read it back unchanged.
  const std::string sale = cfe::Marshal(cfe::samples::Ticket());
  const std::string profile = cfe::Marshal(cfe::samples::Emisor());
  // Some cases come in short, none or unknown variants that show what is omitted when empty and
  // what is kept. Tokens keeps both null and [], and LoginStart short keeps an empty expires_at.
  // Emisor short keeps empty arrays and a zero cfe_to_send but drops environment, profile and
  // logo. The second awaiting verdict omits query_after.
  const Case cases[] = {
      {"Discovery", again<Discovery>,
       R"({"name":"tesk","description":"API","openapi":"https://a.example/v1/openapi.json","docs":"https://a.example/docs",)"
       R"("health":"https://a.example/v1/health"})"},
      {"Health", again<Health>, R"({"status":"ok"})"},
      {"LoginStart", again<LoginStart>,
       R"({"email":"a@b.uy","expires_at":"2026-01-02T10:00:00-03:00","user_code":"ABCD-EFGH","poll_secret":"p"})"},
      {"LoginStart short", again<LoginStart>, R"({"email":"a@b.uy","expires_at":""})"},
      {"LoginInfo", again<LoginInfo>,
       R"({"email":"a@b.uy","client":"cli","device":"laptop","user_code":"ABCD","expires_at":"2026-01-02T10:00:00-03:00",)"
       R"("signup":{"ruc":"219999830019","name":"Uno S.A."}})"},
      {"TokenSecret", again<TokenSecret>, R"({"token":"tk_1","signed_up":"219999830019"})"},
      {"Tokens", again<Tokens>,
       R"({"tokens":[{"id":4,"email":"a@b.uy","kind":"agent","name":"ci","ruc":"219999830019","max_role":"issue",)"
       R"("environment":"testing","created_at":"2026-01-02T10:00:00-03:00","expires_at":"2026-02-02T10:00:00-03:00",)"
       R"("last_used_at":"2026-01-03T10:00:00-03:00","revoked":true}]})"},
      {"Tokens none", again<Tokens>, R"({"tokens":null})"},
      {"Tokens empty", again<Tokens>, R"({"tokens":[]})"},
      {"TokenCreated", again<TokenCreated>,
       R"({"token":{"id":1,"email":"a@b.uy","kind":"person","name":"web","created_at":"2026-01-02T10:00:00-03:00",)"
       R"("revoked":false},"secret":"tk_s"})"},
      {"Me", again<Me>,
       R"({"email":"a@b.uy","token":{"id":1,"email":"a@b.uy","kind":"person","name":"web","created_at":"",)"
       R"("revoked":false},"emisores":[{"ruc":"219999830019","role":"admin"}]})"},
      {"Emisores", again<Emisores>,
       R"({"emisores":[{"ruc":"219999830019","name":"Uno","role":"view","environments":["testing","production"]},)"
       R"({"ruc":"210000000011","role":"admin","environments":null}]})"},
      {"Emisor", again<Emisor>,
       R"({"ruc":"219999830019","role":"admin","environment":"testing","environments":["testing"],"profile":)" +
           profile + R"(,)"
       R"("logo":{"content_type":"image/png","width":300,"height":120,"bytes":5120,"recorded_at":"2026-01-02T10:00:00-03:00"},)"
       R"("caes":[{"id":"90110000001","type":111,"type_name":"e-Factura","series":"A","from":1,"to":100,)"
       R"("expires":"2027-12-31","used":10,"next":11,"remaining":90,"expired":false}],"cfe_to_send":3,)"
       R"("envelopes_to_send":[7,8],"awaiting_verdicts":[{"envelope_id":6,"cfe_count":2,)"
       R"("query_after":"2026-01-02T10:05:00-03:00"},{"envelope_id":5,"cfe_count":1}]})"},
      {"Emisor short", again<Emisor>,
       R"({"ruc":"219999830019","role":"view","environments":[],"caes":[],"cfe_to_send":0,"envelopes_to_send":[],)"
       R"("awaiting_verdicts":[]})"},
      {"CAEImport", again<CAEImport>,
       R"({"cae":{"id":"1","type":101,"type_name":"e-Ticket","series":"B","from":1,"to":2,"expires":"2027-01-01",)"
       R"("used":0,"next":1,"remaining":2,"expired":false},"added":false})"},
      {"Alerts", again<Alerts>,
       R"({"alerts":[{"id":1,"kind":"cae_low","subject":"CAE","audience":"emisor","message":"m","notice":"n",)"
       R"("opened_at":"2026-01-02T10:00:00-03:00","notified_at":"2026-01-02T11:00:00-03:00"}]})"},
      {"CertificateReplacement", again<CertificateReplacement>,
       R"({"certificate":{"subject":"CN=Uno","ruc":"219999830019","issuer":"CN=CA","serial":"1A2B",)"
       R"("valid_from":"2026-01-01T00:00:00-03:00","valid_to":"2027-01-01T00:00:00-03:00","days_left":300},)"
       R"("previous":{"subject":"CN=Uno","issuer":"CN=CA","serial":"1","valid_from":"","valid_to":"","days_left":-2},)"
       R"("dry_run":false})"},
      {"CertificateRejection", again<CertificateRejection>, R"({"reason":"expired","notice":"Venció."})"},
      {"Members", again<Members>,
       R"({"members":[{"email":"a@b.uy","name":"Ana","role":"admin","granted_at":"2026-01-02T10:00:00-03:00",)"
       R"("disabled":false},{"email":"c@b.uy","role":"view","granted_at":"","disabled":true}]})"},
      {"Problems", again<Problems>, R"({"problems":[{"field":"items[0].name","message":"required"}]})"},
      {"CFEs", again<CFEs>,
       R"({"receptor_name":"uno srl","receptors":[{"document":"210000000011","name":"Uno S.R.L."},{"name":"Uno"}],)"
       R"("cfes":[]})"},
      {"Reasons", again<Reasons>, R"({"reasons":[{"code":"E01","description":"Tipo y Nº de CFE ya fue recibido"}]})"},
      {"ChatMessages", again<ChatMessages>,
       R"({"messages":[{"id":2,"from":"assistant","text":"Hola","sent_at":"2026-01-02T10:00:00-03:00",)"
       R"("previews":[{"key":"k","sale":)" + sale + R"(,"preview":{"type":101,"type_name":"e-Ticket","issue_date":"2026-01-02",)"
       R"("totals":{"currency":"UYU","exempt":"0.00","net_minimum":"0.00","net_basic":"8.20","vat_minimum":"0.00",)"
       R"("vat_basic":"1.80","total":"10.00","payable":"10.00","lines":1},"over_ui_threshold":false,"must_send":false,)"
       R"("prices_include_vat":true,"lines":[]}}],"feedback":{"id":1,"message_id":2,"comment":"bien",)"
       R"("given_at":"2026-01-02T10:01:00-03:00"}}],"more":true})"},
      {"ChatFeedback", again<ChatFeedback>,
       R"({"id":1,"message_id":2,"given_at":"2026-01-02T10:01:00-03:00","dry_run":true})"},
      {"ChatDeletion", again<ChatDeletion>, R"({"deleted":0})"},
      {"SignupStarted", again<SignupStarted>,
       R"({"email":"a@b.uy","ruc":"219999830019","name":"Uno","electronic":false,)"
       R"("expires_at":"2026-01-02T10:00:00-03:00","dry_run":true})"},
      {"SignupStarted unknown", again<SignupStarted>,
       R"({"email":"a@b.uy","ruc":"219999830019","name":"Uno","expires_at":""})"},
      {"CardSession", again<CardSession>, R"({"checkout_token":"ct"})"},
      {"SavedCard", again<SavedCard>,
       R"({"card":{"brand":"VI","last4":"4242","expiry_month":12,"expiry_year":2030,"email":"a@b.uy",)"
       R"("saved_at":"2026-01-02T10:00:00-03:00","saved_by":"a@b.uy"},"previous":{"brand":"MC","last4":"1111",)"
       R"("expiry_month":1,"expiry_year":2027,"email":"a@b.uy","saved_at":"","saved_by":""},"dry_run":true})"},
      {"BillingNotified", again<BillingNotified>, R"({"settled":true,"status":"paid"})"},
      {"VerifiedEmisor", again<VerifiedEmisor>,
       R"({"ruc":"219999830019","name":"Uno","environment":"production","environments":["production"]})"},
      {"RUT", again<RUT>,
       R"({"ruc":"219999830019","environment":"testing","registry":{"found":true,"name":"UNO S.A.","trade_name":"Uno",)"
       R"("entity_type":"SOCIEDAD ANONIMA","activity_state":"AA","active":true,"activity_since":"2001-02-03",)"
       R"("address":"AV ITALIA 2750","city":"MONTEVIDEO","department":"MONTEVIDEO","postal_code":"11300"},)"
       R"("padron":{"listed":true,"electronic":true,"name":"Uno","since":"2015-01-01","exchange_mail":"cfe@uno.uy",)"
       R"("exchange_url":"https://uno.uy/ws","technical_mail":"tec@uno.uy"},"receiver":{"doc_type":"rut",)"
       R"("document":"219999830019","name":"UNO S.A.","address":"AV ITALIA 2750","city":"MONTEVIDEO",)"
       R"("department":"MONTEVIDEO"},"shortened":["name"]})"},
      {"RUT unanswered", again<RUT>,
       R"({"ruc":"219999830019","environment":"production","registry":{"found":false,"code":11,"notice":"Baja",)"
       R"("active":false},"unanswered":[{"part":"padron","message":"DGI's padrón did not answer: timeout"}]})"},
      {"Items", again<Items>,
       R"({"q":"pan","items":[{"name":"Pan","unit":"kg","unit_price":"100.5","discount":"2","vat":"minimum",)"
       R"("currency":"UYU","prices_include_vat":true,"times":3,"last_cfe":{"type":111,"type_name":"e-Factura",)"
       R"("series":"A","number":7,"issue_date":"2026-01-02","signed_at":"2026-01-02T10:00:00-03:00","verdict":"",)"
       R"("receptor":{"document":"210000000011","name":"Uno"}}}],"scanned":12,"not_scanned":0,"items_not_shown":1})"},
      {"Preview", again<Preview>,
       R"({"type":112,"type_name":"Nota de Crédito de e-Factura","issue_date":"2026-01-02","totals":{"currency":"USD",)"
       R"("exchange_rate":"40.5","exempt":"0.00","net_minimum":"0.00","net_basic":"0.00","vat_minimum":"0.00",)"
       R"("vat_basic":"0.00","total":"0.00","payable":"0.00","lines":1},"over_ui_threshold":false,"must_send":true,)"
       R"("no_cae":true,"prices_include_vat":false,"lines":[{"line":1,"name":"Ajuste","quantity":"1","unit_price":"0",)"
       R"("vat":"exempt","retentions":[{"code":"2183110","rate":"7","base":"100","amount":"7"}],"amount":"0"}],)"
       R"("references":[{"global":true,"reason":"ajuste","on_record":false}],"adenda":"x","language":"en","sample":true})"},
      {"ReceivedList", again<ReceivedList>,
       R"({"date":"2026-01-02","received":[{"id":3,"issuer_ruc":"210000000011","issuer_name":"Uno","type":111,)"
       R"("type_name":"e-Factura","series":"A","number":9,"issue_date":"2026-01-01","currency":"UYU","total":"1220.00",)"
       R"("received_at":"2026-01-02T10:00:00-03:00","answer_by":"2026-01-22T10:00:00-03:00",)"
       R"("accepts_at":"2026-01-20T10:00:00-03:00","answer":"rejected","reasons":[{"code":"E05",)"
       R"("description":"No cumple validaciones","detail":"RUC"}],"answered_by":"a@b.uy",)"
       R"("answered_at":"2026-01-02T11:00:00-03:00","answer_delivery":"pending","answer_failure":"timeout"}]})"},
      {"ReceivedList none", again<ReceivedList>, R"({"received":[]})"},
  };
  // A mismatch reports the case name, which tells apart the variants of the same record.
  for (const Case& c : cases) EXPECT_EQ(c.again(c.json), c.json) << c.name;
}

}  // namespace
}  // namespace tesk::api
