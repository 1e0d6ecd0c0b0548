/*
 * Holds the API's operation table. Each route is keyed by its HTTP method and path pattern and
 * gives its operation id, tag, summary and description, its path and query parameters with JSON
 * Schema fragments, and the record kinds of its request and answer or the media types of a raw
 * body. It also gives the error codes it documents, whether it takes a dry run, and, where set, a
 * role. build makes the list in the order routes are added. A table built once on first use keeps
 * that list together with an index by key and two compiled patterns. Operations, Operation,
 * SeriesPattern and VisitorIDPattern all read that one table, while Tags keeps its own static
 * list.
 */
#include "internal/api/operations.hpp"

#include <unordered_map>

namespace tesk::api {

namespace {

using Schema = std::map<std::string, base::json::Value>;
using base::json::Value;

// Exactly twelve digits, since both ends are anchored. It backs the RUC parameters of lookUpRUT
// and lookUpSignupRUT.
Schema rucSchema() { return {{"type", Value::String("string")}, {"pattern", Value::String("^[0-9]{12}$")}}; }
// Only the AAAA-MM shape is constrained: four digits, a dash and two digits. Whether the month
// exists is left to whoever reads the parameter.
Schema monthSchema() {
  return {{"type", Value::String("string")}, {"pattern", Value::String("^[0-9]{4}-[0-9]{2}$")}};
}
// Carries both the date format and a pattern, so a validator that ignores format still requires
// the four-two-two digit shape.
Schema dateSchema() {
  return {{"type", Value::String("string")},
          {"format", Value::String("date")},
          {"pattern", Value::String("^[0-9]{4}-[0-9]{2}-[0-9]{2}$")}};
}
// A 64-bit integer with no lower bound, unlike cursorSchema.
Schema idSchema() { return {{"type", Value::String("integer")}, {"format", Value::String("int64")}}; }
// The cursor starts at 1, so before=0 falls outside the schema.
Schema cursorSchema() {
  return {{"type", Value::String("integer")}, {"format", Value::String("int64")}, {"minimum", Value::Int(1)}};
}
// From 1 to 200. The 50 used when limit is left out is stated only in pageParams' description, not
// in this schema.
Schema pageSizeSchema() {
  return {{"type", Value::String("integer")}, {"minimum", Value::Int(1)}, {"maximum", Value::Int(200)}};
}
Schema textSchema() { return {{"type", Value::String("string")}}; }
// An enum holding the single string "true". The parameter is a flag that is either absent or
// written as true; any other text, such as false or 1, falls outside the schema.
Schema trueOnlySchema() {
  Value only = Value::Array();
  only.Push(Value::String("true"));
  return {{"type", Value::String("string")}, {"enum", std::move(only)}};
}

// Designated initializers must follow parameterDoc's declaration order. So the fields are set as
// name, description, schema, even though the arguments arrive as name, schema, description.
parameterDoc param(std::string name, Schema schema, std::string description) {
  return parameterDoc{.name = std::move(name), .description = std::move(description), .schema = std::move(schema)};
}

// Record kinds default to the api package. A kind from another package, such as cfe's Issuer or
// notify's MonthView, passes its package as the second argument.
RecordKind kind(std::string name, std::string package = "api") { return RecordKind{std::move(name), std::move(package)}; }

// The answer kind of the three operations whose data is an empty object: logout, revokeToken and
// revokeRole.
const RecordKind kEmpty{"EmptyObject"};

// Shared by the four month operations, which all take the {month} segment.
parameterDoc monthParam() {
  return param("month", monthSchema(), "a calendar month, AAAA-MM: its CFE are those with an issue date in it");
}
// Shared by getReceived, getReceivedXML and answerReceived. This id is the emisor's own number for
// the CFE, not the CFE's series and number.
parameterDoc receivedID() {
  return param("id", idSchema(), "the emisor's number of the received CFE, as listReceived gives it");
}
// The paging pair of both chat listings. A page is asked for by the id of the previous page's last
// message, so paging runs from the newest messages toward older ones.
std::vector<parameterDoc> pageParams() {
  return {param("before", cursorSchema(),
                "only messages older than this id: the id of the last message of the page before"),
          param("limit", pageSizeSchema(), "how many messages, 1 to 200; 50 when left out")};
}
// Used by both feedback operations, for members and for visitors alike.
parameterDoc feedbackID() {
  return param("id", idSchema(), "the answer's id: the answer_id of the stream's done event, or an id of the thread");
}

// Describes the events of a chat stream. It is given as the raw answer's description because a
// stream has no record kind. done is always the last event, so a client may stop reading after it.
constexpr char kStreamDescription[] =
    "Server-sent events, each \"event: <name>\" and \"data: <JSON>\": text {text}, tool_started {id, tool, label}, "
    "tool_finished {id, tool, label, ok, error}, preview {id, key, sale, preview}, error {code, message} with the "
    "codes model_failed, max_tokens, refusal and tool_rounds, and done {message_id, answer_id, usage}, always last.";
constexpr char kVisitorStreamDescription[] =
    "Server-sent events as sendChatMessage streams them, without preview events.";
// Shared by every visitor operation. The 22-to-64 length and the allowed characters repeat
// VisitorIDPattern below, so the text and the pattern change together.
constexpr char kVisitorRules[] =
    "No token: the visitor is the id in the Tesk-Visitor header, which must be 22 to 64 letters, digits, \"-\" or "
    "\"_\" (usage otherwise). Browsers may call it from the portal only. A visitor, a client address an hour and all "
    "visitors together a day each have a number of messages (visitor_chat_limit, with the one reached in "
    "data.limit).";

// Routes are kept in the order added here, and Operations hands them out in that same order.
std::vector<std::pair<std::string, operationDoc>> build() {
  std::vector<std::pair<std::string, operationDoc>> ops;
  // add moves the key and the doc into the list. It does not check whether the key is already
  // present.
  auto add = [&](std::string key, operationDoc doc) { ops.emplace_back(std::move(key), std::move(doc)); };

  // Sets rawAnswer and no data: the body is the document itself, not a record inside the envelope.
  add("GET /v1/openapi.json",
      {.operationID = "getOpenAPI",
       .tag = "discovery",
       .summary = "The API's OpenAPI document",
       .description = "The OpenAPI 3.1 document built from the API's operation table, sent as it is, without the "
                      "JSON envelope.",
       .rawAnswer = "application/json",
       .rawAnswerDescription = "the OpenAPI 3.1 document"});
  // Only a raw answer, with no errors list. The attachment's name carries the RUC, the environment
  // and the day.
  add("GET /v1/emisores/{ruc}/export",
      {.operationID = "exportLedger",
       .tag = "emisores",
       .summary = "Download the emisor's whole ledger",
       .rawAnswer = "application/vnd.sqlite3",
       .rawAnswerDescription =
           "a copy of the ledger file as an attachment named \"tesk-<RUC>-<environment>-<day>.sqlite\""});
  // Both discovery routes answer the same Discovery record.
  add("GET /{$}", {.operationID = "discover",
                   .tag = "discovery",
                   .summary = "Where the API describes itself",
                   .data = kind("Discovery")});
  add("GET /v1/{$}", {.operationID = "discoverV1",
                      .tag = "discovery",
                      .summary = "Where version 1 of the API describes itself",
                      .data = kind("Discovery")});
  // unhealthy is the only failure this route lists.
  add("GET /v1/health",
      {.operationID = "getHealth",
       .tag = "discovery",
       .summary = "Whether the API works",
       .description = "The status is ok when the API reaches its data; the failure unhealthy answers otherwise. It "
                      "says nothing more, since anyone may ask.",
       .data = kind("Health"),
       .errors = {"unhealthy"}});
  // The first step of a login. For a cli login the answer carries the poll_secret that
  // collectLogin later takes.
  add("POST /v1/login",
      {.operationID = "startLogin",
       .tag = "login",
       .summary = "Mail a person a login link",
       .description =
           "Mails the person a link to the portal's confirmation page; opening the link does not confirm (mail "
           "scanners open links). With client \"cli\" the answer carries a user_code, shown on the confirmation page "
           "too, and a poll_secret for collectLogin. The answer is the same whether or not the email has an account, "
           "and only one that has gets the mail. Logins are limited per email and per client address an hour.",
       .request = kind("LoginStartRequest"),
       .data = kind("LoginStart"),
       .errors = {"usage", "portal_unavailable", "too_many_requests", "mail_failed"}});
  // Takes the secret from after the # of the mailed link. LinkRequest is the same request kind
  // that confirmLogin takes.
  add("POST /v1/login/info",
      {.operationID = "getLoginInfo",
       .tag = "login",
       .summary = "What a login link is for",
       .description = "Called by the portal's confirmation page with the secret that the link carries after the "
                      "\"#\".",
       .request = kind("LinkRequest"),
       .data = kind("LoginInfo"),
       .errors = {"login_invalid"}});
  // Both this route and collectLogin answer a TokenSecret. A cli login's token comes in
  // collectLogin's answer, not in this one.
  add("POST /v1/login/confirm",
      {.operationID = "confirmLogin",
       .tag = "login",
       .summary = "Confirm a login",
       .description =
           "A portal login answers its token; a cli login answers none, and the terminal collects it. The login of a "
           "signup also makes its emisor, with the person as its admin and no ledger yet, and answers its RUC in "
           "signed_up; a signup of the same RUC confirmed first gives signup_exists.",
       .request = kind("LinkRequest"),
       .data = kind("TokenSecret"),
       .errors = {"login_invalid", "signup_exists"}});
  // login_pending is the normal answer until the person confirms. A client polling every 5 seconds
  // should treat it as "keep waiting", not as a failure, and should expect the token only once.
  add("POST /v1/login/collect",
      {.operationID = "collectLogin",
       .tag = "login",
       .summary = "Collect the token of a confirmed cli login",
       .description = "Asked every 5 seconds, it answers login_pending until the person confirms, and then the "
                      "token, once.",
       .request = kind("CollectRequest"),
       .data = kind("TokenSecret"),
       .errors = {"login_invalid", "login_pending"}});
  add("GET /v1/me",
      {.operationID = "getMe",
       .tag = "account",
       .summary = "Who the token is",
       .description = "The emisores listed are the only ones the token may act on, each with its role as the token "
                      "limits it.",
       .data = kind("Me")});
  // Revokes only the calling token and answers an empty object.
  add("POST /v1/logout", {.operationID = "logout", .tag = "account", .summary = "Revoke the token used", .data = kEmpty});
  add("GET /v1/tokens",
      {.operationID = "listTokens", .tag = "account", .summary = "The person's tokens", .data = kind("Tokens")});
  // dryRun is set, so a dry run is accepted. The secret appears only in the TokenCreated answer of
  // the real call.
  add("POST /v1/tokens",
      {.operationID = "createToken",
       .tag = "account",
       .summary = "Make an agent token",
       .description =
           "Only a person's own token makes one, for that person; an agent token cannot. The secret is in this answer "
           "and nowhere else. The token works in one DGI environment for good, so a program moves to production by "
           "swapping tokens.",
       .request = kind("TokenRequest"),
       .data = kind("TokenCreated"),
       .errors = {"usage", "forbidden", "not_on_record"},
       .dryRun = true});
  // This {id} is a token id from listTokens, a different number from the ids that the received,
  // application and chat routes take.
  add("DELETE /v1/tokens/{id}",
      {.operationID = "revokeToken",
       .tag = "account",
       .summary = "Revoke a token",
       .paths = {param("id", idSchema(), "the token's id, as listTokens gives it")},
       .data = kEmpty,
       .errors = {"usage", "forbidden", "not_on_record"},
       .dryRun = true});
  // When an emisor has ledgers in both environments, a request with a person's token picks one
  // through the Tesk-Environment header.
  add("GET /v1/emisores",
      {.operationID = "listEmisores",
       .tag = "emisores",
       .summary = "The emisores the caller may act on",
       .description = "Each emisor lists the DGI environments it has a ledger in; with both, a request with a "
                      "person's token names the one it works in with Tesk-Environment.",
       .data = kind("Emisores")});
  add("GET /v1/emisores/{ruc}",
      {.operationID = "getEmisor", .tag = "emisores", .summary = "One emisor", .data = kind("Emisor")});
  // The request is the Issuer kind from the cfe package, and the answer is the whole Emisor record
  // again.
  add("PUT /v1/emisores/{ruc}/profile",
      {.operationID = "setProfile",
       .tag = "emisores",
       .summary = "Replace the emisor's profile",
       .description =
           "Takes the whole profile without its CAEs. mail_from and exchange_mail are Orvalia's to set once it "
           "verifies the emisor's domain and must be sent back unchanged, otherwise forbidden. Answers the emisor.",
       .request = kind("Issuer", "cfe"),
       .data = kind("Emisor"),
       .errors = {"profile_invalid"},
       .dryRun = true});
  // Shared by getLogo and setLogo. setLogo appends a sentence with +, which works because
  // logoRules is a std::string.
  const std::string logoRules =
      "The logo is a PNG, or a JPEG answered with type \"image/jpeg\". A new logo is a PNG or a non-CMYK JPEG of at "
      "most 512 KB, at most 2000 pixels a side and at least 100 on its longer side; it prints in the top-left corner "
      "at most 36 × 30 mm, and is refused with logo_invalid when the profile's appearance no longer fits beside it. "
      "Each ledger has its own.";
  // rawAnswer names image/png. The description adds that a stored JPEG is answered as image/jpeg.
  add("GET /v1/emisores/{ruc}/profile/logo",
      {.operationID = "getLogo",
       .tag = "emisores",
       .summary = "The emisor's logo",
       .description = logoRules,
       .rawAnswer = "image/png",
       .rawAnswerDescription = "the logo, a PNG or a JPEG",
       .errors = {"not_on_record"}});
  // A raw image body goes in and the Emisor record comes out. The image's own bytes decide its
  // type, not the request's header.
  add("PUT /v1/emisores/{ruc}/profile/logo",
      {.operationID = "setLogo",
       .tag = "emisores",
       .summary = "Set the emisor's logo",
       .description = logoRules + " The raw request's type is read from the image itself.",
       .rawRequest = "image/png",
       .rawRequestDescription = "the logo, a PNG or a non-CMYK JPEG",
       .data = kind("Emisor"),
       .errors = {"logo_invalid", "input_malformed"},
       .dryRun = true});
  // Lists no errors, since removing an absent logo is not one.
  add("DELETE /v1/emisores/{ruc}/profile/logo",
      {.operationID = "removeLogo",
       .tag = "emisores",
       .summary = "Remove the emisor's logo",
       .description = "Removing no logo is no error.",
       .data = kind("Emisor"),
       .dryRun = true});
  // A raw XML body goes in and a CAEImport record comes out. Importing the same CAE twice is not
  // an error; added tells whether anything changed.
  add("POST /v1/emisores/{ruc}/caes",
      {.operationID = "importCAE",
       .tag = "emisores",
       .summary = "Import a CAE",
       .description = "The raw body is DGI's CAE file as downloaded; importing a CAE already on record changes "
                      "nothing (added false).",
       .rawRequest = "application/xml",
       .rawRequestDescription = "DGI's CAE file as downloaded",
       .data = kind("CAEImport"),
       .errors = {"cae_invalid", "profile_missing"},
       .dryRun = true});
  // Lists only the alerts that someone of the emisor can act on.
  add("GET /v1/emisores/{ruc}/alerts",
      {.operationID = "listAlerts",
       .tag = "emisores",
       .summary = "The emisor's open alerts",
       .description = "The open alerts someone of the emisor must act on (a CAE running out, a CFE a receptor "
                      "rejected), each saying what to do, in Spanish, in notice; those only Orvalia acts on are not "
                      "listed.",
       .data = kind("Alerts")});
  // Role view is enough to read the certificate, while replacing it needs admin. The answer is the
  // Certificate record of emisor_records.hpp, whose days_left goes negative once the certificate
  // has expired.
  add("GET /v1/emisores/{ruc}/certificate",
      {.operationID = "getCertificate",
       .tag = "emisores",
       .summary = "The emisor's signing certificate",
       .description = "Works in no DGI environment, since both ledgers sign with the same certificate; not_on_record "
                      "while there is none.",
       .role = "view",
       .data = kind("Certificate"),
       .errors = {"not_on_record", "certificate_unavailable"}});
  // Role admin, with a limit of 10 tries an hour per emisor, hence too_many_requests among its
  // errors. Every check runs before anything is stored.
  add("PUT /v1/emisores/{ruc}/certificate",
      {.operationID = "replaceCertificate",
       .tag = "emisores",
       .summary = "Replace the emisor's signing certificate",
       .description =
           "Takes the PKCS#12 file and its PIN. Before changing anything it checks that the PIN opens it, that it "
           "holds one RSA key and its certificate, that the certificate carries the emisor's RUC, is in force at "
           "least 7 more days and allows signing, that a test signature verifies and that Uruguay's PKI vouches for "
           "it, else certificate_rejected with a reason and a Spanish notice. It then stores the file under a "
           "password of its own and keeps the PIN nowhere. Each replacement goes to the audit log with both serial "
           "numbers. At most 10 tries an hour per emisor.",
       .role = "admin",
       .request = kind("CertificateRequest"),
       .data = kind("CertificateReplacement"),
       .errors = {"usage", "input_malformed", "certificate_rejected", "pki_unavailable", "too_many_requests"},
       .dryRun = true});
  add("GET /v1/emisores/{ruc}/members",
      {.operationID = "listMembers",
       .tag = "emisores",
       .summary = "The people with a role on the emisor",
       .role = "admin",
       .data = kind("Members")});
  // Shared by grantRole and revokeRole.
  const std::string roleRules =
      "Granting to a person without an account makes one; an admin takes anyone's role, any member may give up "
      "their own, and the last admin cannot go (last_admin).";
  add("PUT /v1/emisores/{ruc}/members/{email}",
      {.operationID = "grantRole",
       .tag = "emisores",
       .summary = "Give a person a role on the emisor",
       .description = roleRules,
       .role = "admin",
       .request = kind("GrantRequest"),
       .data = kind("Member"),
       .errors = {"usage", "last_admin"},
       .dryRun = true});
  // Role view here, unlike grantRole's admin, because any member may give up their own role.
  // Taking someone else's role still needs an admin, as roleRules says.
  add("DELETE /v1/emisores/{ruc}/members/{email}",
      {.operationID = "revokeRole",
       .tag = "emisores",
       .summary = "Take a person's role on the emisor",
       .description = roleRules,
       .role = "view",
       .data = kEmpty,
       .errors = {"last_admin"},
       .dryRun = true});
  // Only the other RUC is documented as a path parameter. When one part does not answer, its name
  // goes in unanswered instead of the whole call failing.
  add("GET /v1/emisores/{ruc}/rut/{other}",
      {.operationID = "lookUpRUT",
       .tag = "emisores",
       .summary = "What DGI says of a RUC",
       .description =
           "Asks DGI's RUT registry and its list of electronic emisores at once, signed with the emisor's "
           "certificate in the DGI environment of the ledger the request works in; one part that does not answer is "
           "named in unanswered, and with neither part answering the failure is dgi_unavailable. Nothing is "
           "recorded.",
       .paths = {param("other", rucSchema(), "the RUC to look up, 12 digits")},
       .data = kind("RUT"),
       .errors = {"usage", "certificate_unavailable", "dgi_unavailable"}});
  // Answers the Items record of emisor_records.hpp. The limits of 500 sales read and 30 items
  // shown are what its scanned, not_scanned and items_not_shown counts report against.
  add("GET /v1/emisores/{ruc}/items",
      {.operationID = "searchItems",
       .tag = "emisores",
       .summary = "Find items sold before",
       .description =
           "The lines of the emisor's earlier sales whose words match: sales are e-Tickets, e-Facturas and debit "
           "notes of either that are not collections and that DGI did not reject; the newest 500 sales are read and "
           "the newest 30 items shown.",
       .query = {param("q", textSchema(),
                       "words of the line's name or description in any order; a line matches when each word starts "
                       "one of its words; case, accents and punctuation do not count"),
                 param("receptor", textSchema(),
                       "a buyer's document as the CFE carry it (a RUC or a C.I. in digits, or a foreign document as "
                       "given): only the sales made out to it")},
       .data = kind("Items"),
       .errors = {"usage"}});
  // The request's key makes a repeated call replay the stored CFE. key_reused rejects the same key
  // used with a different sale.
  add("POST /v1/emisores/{ruc}/cfes",
      {.operationID = "issueCFE",
       .tag = "cfes",
       .summary = "Issue a CFE",
       .description =
           "Issues the sale, all or nothing, from a sale without series and number: numbered from a CAE in force, "
           "built, signed and recorded. The same key with the same sale answers the CFE already issued (replayed "
           "true); the same key with another sale is key_reused. A credit note beyond the balance is issued with a "
           "credit_exceeds_balance warning. The sale's form for each CFE family (notes and their references, "
           "collections, exports, remitos, resguardos, sales on behalf of others, boletas) is the CFE model's.",
       .request = kind("IssueRequest"),
       .data = kind("CFE"),
       .errors = {"sale_invalid", "usage", "profile_missing", "no_numbers", "before_reports", "key_reused",
                  "exchange_rate_unknown", "certificate_unavailable"},
       .dryRun = true});
  // The only operation with both data and a raw answer. It gives the PDF by default, or the
  // Preview record of emisor_records.hpp when asked for JSON, where no_cae reports the missing
  // CAE. It has no dryRun because it keeps nothing.
  add("POST /v1/emisores/{ruc}/cfes/preview",
      {.operationID = "previewCFE",
       .tag = "cfes",
       .summary = "Preview a sale",
       .description =
           "Builds the sale as issuing would and answers a PDF named \"preview-<type>.pdf\" that reads \"VISTA "
           "PREVIA - SIN VALOR\" across every page and \"(al emitir)\" where the number, the CAE and the security code "
           "go, with an empty box for the QR. It takes no number, uses no CAE, signs nothing and keeps nothing. "
           "Without a sale it previews a sample e-Factura. Without a CAE in force the series printed is A and the "
           "JSON answer says no_cae. Asked with the header Accept: application/json it answers the Preview record "
           "instead.",
       .request = kind("PreviewRequest"),
       .data = kind("Preview"),
       .rawAnswer = "application/pdf",
       .rawAnswerDescription = "the preview, named \"preview-<type>.pdf\"",
       .errors = {"sale_invalid", "usage", "profile_missing", "profile_incomplete", "exchange_rate_unknown"}});
  // The selectors date, key, receptor and receptor_name are alternatives. from and to only bound
  // the receptor and receptor_name listings.
  add("GET /v1/emisores/{ruc}/cfes",
      {.operationID = "listCFEs",
       .tag = "cfes",
       .summary = "List CFE",
       .description =
           "One of date, key, receptor and receptor_name is passed. Each CFE comes with its verdict, its exchange "
           "with the receptor, its correcting notes and balance, and for a note what it corrects.",
       .query = {param("date", dateSchema(),
                       "the day the CFE were signed, in Montevideo; required unless key, receptor or receptor_name is "
                       "given"),
                 param("key", textSchema(), "the key the CFE was issued with; the list then has that CFE alone"),
                 param("receptor", textSchema(),
                       "the buyer's document: every CFE to it in signing order, bounded by from and to"),
                 param("receptor_name", textSchema(),
                       "words of the buyer's name as signed, each the start of one of its words; case, accents and "
                       "punctuation do not count, and \"S.R.L.\", \"S. R. L.\" and \"SRL\" are the same; may find "
                       "several buyers (see receptors in the answer)"),
                 param("from", dateSchema(), "with receptor or receptor_name: the first signing day listed"),
                 param("to", dateSchema(), "likewise the last, included")},
       .data = kind("CFEs"),
       .errors = {"usage", "not_on_record"}});
  // The {type}/{series}/{number} triple names one CFE, here and in the xml, pdf, mail and
  // applications routes that follow.
  add("GET /v1/emisores/{ruc}/cfes/{type}/{series}/{number}",
      {.operationID = "getCFE",
       .tag = "cfes",
       .summary = "One CFE",
       .description = "The CFE with its verdict, exchange with the receptor, corrections, applications, balance, "
                      "mails and the sale read back from its signed XML.",
       .data = kind("CFE"),
       .errors = {"usage", "not_on_record"}});
  add("GET /v1/emisores/{ruc}/cfes/{type}/{series}/{number}/xml",
      {.operationID = "getCFEXML",
       .tag = "cfes",
       .summary = "A CFE's signed XML",
       .rawAnswer = "application/xml",
       .rawAnswerDescription = "the signed CFE, named \"<type>-<series>-<number>.xml\"",
       .errors = {"usage", "not_on_record"}});
  // Printing needs the profile, hence profile_missing and profile_incomplete, which the XML route
  // does not list.
  add("GET /v1/emisores/{ruc}/cfes/{type}/{series}/{number}/pdf",
      {.operationID = "getCFEPDF",
       .tag = "cfes",
       .summary = "A CFE printed",
       .rawAnswer = "application/pdf",
       .rawAnswerDescription = "the printed CFE, named \"<type>-<series>-<number>.pdf\"",
       .errors = {"usage", "not_on_record", "profile_missing", "profile_incomplete"}});
  // Answers the CFE record, now including its mails. In the testing environment, who asks decides
  // where the mail goes.
  add("POST /v1/emisores/{ruc}/cfes/{type}/{series}/{number}/mail",
      {.operationID = "mailCFE",
       .tag = "cfes",
       .summary = "Mail a CFE to its buyer",
       .description =
           "The mail goes within minutes from the emisor's address, and the answer is the CFE with its mails. For an "
           "emisor in DGI's testing environment, asked with an agent token the mail is withheld (status "
           "\"withheld\") and a copy marked as a test goes to the profile's testing addresses; asked by a person it "
           "goes to the address typed, marked as a test.",
       .request = kind("MailRequest"),
       .data = kind("CFE"),
       .errors = {"usage", "not_on_record", "dgi_rejected"},
       .dryRun = true});
  // Worked example of the rate rule: a payment of 4000 pesos at a rate of 40 pesos per dollar
  // covers 4000 ÷ 40 = 100.00 dollars of an invoice in dollars. application_exceeds rejects
  // amounts beyond either limit.
  add("POST /v1/emisores/{ruc}/cfes/{type}/{series}/{number}/applications",
      {.operationID = "applyCollection",
       .tag = "cfes",
       .summary = "Apply a collection to this invoice",
       .description =
           "amount is in the collection's currency, at most its unapplied amount, and its part of the invoice at "
           "most the invoice's owed amount (application_exceeds). Between pesos and another currency rate is pesos "
           "per unit of the other, and a payment in pesos covers amount ÷ rate of an invoice in dollars, rounded to "
           "cents. A CFE that DGI rejected takes part in none (dgi_rejected).",
       .request = kind("ApplicationRequest"),
       .data = kind("ApplicationResult"),
       .errors = {"usage", "not_on_record", "application_invalid", "application_exceeds", "dgi_rejected"},
       .dryRun = true});
  // The {id} is the application's number in the ledger, not a CFE id. Undoing an application a
  // second time is not an error.
  add("DELETE /v1/emisores/{ruc}/applications/{id}",
      {.operationID = "reverseApplication",
       .tag = "cfes",
       .summary = "Undo an application",
       .description = "Keeps the application on record with who undid it and when; undoing it again changes "
                      "nothing.",
       .paths = {param("id", idSchema(),
                       "the ledger's number of the application, as the applications of its invoice or collection "
                       "give it")},
       .data = kind("ApplicationResult"),
       .errors = {"usage", "not_on_record"},
       .dryRun = true});
  // The answer kind is MonthView from the notify package. Collections and rejected CFE appear in
  // it but are never added to the VAT sums.
  add("GET /v1/emisores/{ruc}/months/{month}",
      {.operationID = "getMonth",
       .tag = "months",
       .summary = "An emisor's month for its accountant",
       .description =
           "The CFE issued in the month, by issue date, that count for VAT (e-Tickets, e-Facturas and their debit "
           "notes add, their credit notes subtract, each in pesos at its own exchange rate); collections and CFE "
           "that DGI rejected are listed apart and never summed. purchases are the CFE other emisores sent through "
           "the exchange in the month. mail says where the month's mail to the accountant stands, which goes on its "
           "own once DGI received the daily report of the month's last day.",
       .paths = {monthParam()},
       .data = kind("MonthView", "notify"),
       .errors = {"usage", "profile_missing"}});
  add("GET /v1/emisores/{ruc}/months/{month}/spreadsheet",
      {.operationID = "getMonthSpreadsheet",
       .tag = "months",
       .summary = "The month's spreadsheet",
       .description = "The month's summary as a workbook for the accountant.",
       .paths = {monthParam()},
       .rawAnswer = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
       .rawAnswerDescription = "the workbook, named \"resumen-<RUC>-<AAAA-MM>.xlsx\"",
       .errors = {"usage", "profile_missing"}});
  // Collections are included in this archive, although getMonth never sums them. Rejected CFE are
  // left out.
  add("GET /v1/emisores/{ruc}/months/{month}/pdfs",
      {.operationID = "getMonthPDFs",
       .tag = "months",
       .summary = "The month's CFE printed",
       .description = "One \"<type>-<series>-<number>.pdf\" per CFE of the month not rejected, collections included.",
       .paths = {monthParam()},
       .rawAnswer = "application/zip",
       .rawAnswerDescription = "the archive, named \"comprobantes-<RUC>-<AAAA-MM>.zip\"",
       .errors = {"usage", "profile_missing", "profile_incomplete"}});
  // Sending before the month's last daily report reached DGI makes the mail preliminary.
  // monthly_mail_unset is among its errors.
  add("POST /v1/emisores/{ruc}/months/{month}/mail",
      {.operationID = "mailMonth",
       .tag = "months",
       .summary = "Mail the month to the accountant",
       .description = "Sent after DGI received the daily report of the month's last day, it is the month's mail and "
                      "does not go again on its own; before, it says it is preliminary.",
       .paths = {monthParam()},
       .data = kind("MonthlyMailReport", "notify"),
       .errors = {"usage", "profile_missing", "profile_incomplete", "monthly_mail_unset", "mail_failed"},
       .dryRun = true});
  // Needs no emisor in the path. It lists the reasons that answerReceived's rejections name.
  add("GET /v1/rejection-reasons",
      {.operationID = "listRejectionReasons",
       .tag = "received",
       .summary = "The reasons a received CFE may be rejected for",
       .data = kind("Reasons")});
  // Answers ReceivedList of emisor_records.hpp. With unanswered=true, no date is needed.
  add("GET /v1/emisores/{ruc}/received",
      {.operationID = "listReceived",
       .tag = "received",
       .summary = "List the CFE received",
       .description = "The CFE that arrived on a day, or every one still without an answer.",
       .query = {param("date", dateSchema(),
                       "the day the CFE arrived, in Montevideo; required unless unanswered is given"),
                 param("unanswered", trueOnlySchema(),
                       "lists every CFE received still without an answer, whatever the day")},
       .data = kind("ReceivedList"),
       .errors = {"usage"}});
  add("GET /v1/emisores/{ruc}/received/{id}",
      {.operationID = "getReceived",
       .tag = "received",
       .summary = "One CFE received",
       .paths = {receivedID()},
       .data = kind("Received"),
       .errors = {"usage", "not_on_record"}});
  add("GET /v1/emisores/{ruc}/received/{id}/xml",
      {.operationID = "getReceivedXML",
       .tag = "received",
       .summary = "A received CFE's XML",
       .paths = {receivedID()},
       .rawAnswer = "application/xml",
       .rawAnswerDescription = "the CFE as its emisor signed it",
       .errors = {"usage", "not_on_record"}});
  // Answers the Received record with its answer, reasons and delivery state filled in. A second
  // answer to the same CFE gives already_answered.
  add("POST /v1/emisores/{ruc}/received/{id}/answer",
      {.operationID = "answerReceived",
       .tag = "received",
       .summary = "Accept or reject a CFE received",
       .description = "The commercial answer, signed and sent to the CFE's emisor; a rejection names its reasons.",
       .paths = {receivedID()},
       .request = kind("AnswerRequest"),
       .data = kind("Received"),
       .errors = {"usage", "not_on_record", "already_answered", "certificate_unavailable"},
       .dryRun = true});
  // Has no data kind: the answer is the event stream that kStreamDescription describes. Without
  // dryRun set, it takes no dry run.
  add("POST /v1/emisores/{ruc}/chat/messages",
      {.operationID = "sendChatMessage",
       .tag = "chat",
       .summary = "Send a message to the invoicing assistant",
       .description =
           "The answer streams as server-sent events; once the stream starts the status is 200. The model sees the "
           "messages since a pause of two hours. A thread takes one message at a time (chat_busy) and people have a "
           "daily number of messages (chat_limit); an agent token is forbidden; no dry run.",
       .request = kind("ChatMessageRequest"),
       .rawAnswer = "text/event-stream",
       .rawAnswerDescription = kStreamDescription,
       .errors = {"usage", "chat_unavailable", "chat_limit", "chat_busy"}});
  // The thread belongs to one person, one emisor and one environment, so the same person sees
  // another thread in another environment.
  add("GET /v1/emisores/{ruc}/chat/messages",
      {.operationID = "listChatMessages",
       .tag = "chat",
       .summary = "The person's chat messages, newest first",
       .description = "The thread of the person, the emisor and the DGI environment the request works in, a page at "
                      "a time; more says whether older messages remain.",
       .query = pageParams(),
       .data = kind("ChatMessages"),
       .errors = {"usage", "chat_unavailable"}});
  // Unlike sending, deleting accepts a dry run. chat_busy is given while an answer is still being
  // written into the thread.
  add("DELETE /v1/emisores/{ruc}/chat/messages",
      {.operationID = "deleteChatHistory",
       .tag = "chat",
       .summary = "Delete the person's chat thread",
       .description = "Deletes every message of the thread; not while an answer is being written (chat_busy).",
       .data = kind("ChatDeletion"),
       .errors = {"chat_unavailable", "chat_busy"},
       .dryRun = true});
  add("POST /v1/emisores/{ruc}/chat/messages/{id}/feedback",
      {.operationID = "giveChatFeedback",
       .tag = "chat",
       .summary = "Give feedback on an answer",
       .description = "One feedback per answer (feedback_given); the comment is optional.",
       .paths = {feedbackID()},
       .request = kind("ChatFeedbackRequest"),
       .data = kind("ChatFeedback"),
       .errors = {"usage", "chat_unavailable", "feedback_given"},
       .dryRun = true});
  // std::string(kVisitorRules) is needed because + on two character arrays does not concatenate.
  // The appended sentence points to sendChatMessage's stream.
  add("POST /v1/visitor/chat/messages",
      {.operationID = "sendVisitorMessage",
       .tag = "visitor",
       .summary = "Send a message to the public page's assistant",
       .description = std::string(kVisitorRules) + " The answer streams as sendChatMessage's does, without preview "
                                                   "events.",
       .request = kind("ChatMessageRequest"),
       .rawAnswer = "text/event-stream",
       .rawAnswerDescription = kVisitorStreamDescription,
       .errors = {"usage", "forbidden", "chat_unavailable", "visitor_chat_limit", "chat_busy"}});
  // This route and the two below use kVisitorRules alone as their description.
  add("GET /v1/visitor/chat/messages",
      {.operationID = "listVisitorMessages",
       .tag = "visitor",
       .summary = "The visitor's messages, newest first",
       .description = kVisitorRules,
       .query = pageParams(),
       .data = kind("ChatMessages"),
       .errors = {"usage", "forbidden", "chat_unavailable"}});
  add("DELETE /v1/visitor/chat/messages",
      {.operationID = "deleteVisitorHistory",
       .tag = "visitor",
       .summary = "Delete the visitor's thread",
       .description = kVisitorRules,
       .data = kind("ChatDeletion"),
       .errors = {"usage", "forbidden", "chat_unavailable", "chat_busy"},
       .dryRun = true});
  add("POST /v1/visitor/chat/messages/{id}/feedback",
      {.operationID = "giveVisitorFeedback",
       .tag = "visitor",
       .summary = "Give feedback on an answer to the visitor",
       .description = kVisitorRules,
       .paths = {feedbackID()},
       .request = kind("ChatFeedbackRequest"),
       .data = kind("ChatFeedback"),
       .errors = {"usage", "forbidden", "chat_unavailable", "feedback_given"},
       .dryRun = true});
  // The only route that documents {ruc} as a parameter, since no emisor exists yet. It answers the
  // same RUT kind as lookUpRUT.
  add("GET /v1/signup/rut/{ruc}",
      {.operationID = "lookUpSignupRUT",
       .tag = "signup",
       .summary = "What DGI says of a business signing up",
       .description = "The record of lookUpRUT, always from DGI's production environment and signed with Orvalia's "
                      "own certificate; look-ups are limited per client address and per day.",
       .paths = {param("ruc", rucSchema(), "the business's RUC, its 12-digit tax number")},
       .data = kind("RUT"),
       .errors = {"usage", "forbidden", "signup_unavailable", "too_many_requests", "dgi_unavailable"}});
  // Nothing is stored until the mailed login is confirmed, which is where confirmLogin makes the
  // emisor.
  add("POST /v1/signup",
      {.operationID = "startSignup",
       .tag = "signup",
       .summary = "Start a business's signup",
       .description =
           "Checks the email and the RUC, that the RUC is not with Orvalia already and has no signup in course "
           "(signup_exists), and that DGI's registry has its business activity in force (signup_rejected, with "
           "data.reason and data.notice); nothing is made until the person confirms the mailed login.",
       .request = kind("SignupRequest"),
       .data = kind("SignupStarted"),
       .errors = {"usage", "forbidden", "portal_unavailable", "signup_unavailable", "too_many_requests",
                  "signup_exists", "signup_rejected", "dgi_unavailable", "mail_failed"},
       .dryRun = true});
  // The kind is Status from the billingrun package. All three emisor billing routes require the
  // admin role.
  add("GET /v1/emisores/{ruc}/billing",
      {.operationID = "getBilling",
       .tag = "billing",
       .summary = "Where the emisor's billing stands",
       .description =
           "One price a month for every emisor, charged to the card on file from the day of the emisor's first CFE "
           "signed in production, then on the same day of each month; a failed charge is tried again 1, 3 and 7 "
           "days later; each paid month gets an e-Factura from Dornel.",
       .role = "admin",
       .data = kind("Status", "billingrun"),
       .errors = {"billing_unavailable"}});
  add("POST /v1/emisores/{ruc}/billing/card-session",
      {.operationID = "startCardSession",
       .tag = "billing",
       .summary = "Open a session of dLocal Go's card fields",
       .description = "At most 10 an hour per emisor.",
       .role = "admin",
       .data = kind("CardSession"),
       .errors = {"billing_unavailable", "too_many_requests", "dlocal_unavailable"}});
  // The card record is checked here, and with a dry run nothing is saved.
  add("PUT /v1/emisores/{ruc}/billing/card",
      {.operationID = "saveCard",
       .tag = "billing",
       .summary = "Save the card the billing charges",
       .description = "With dry_run it checks the fields and saves nothing.",
       .role = "admin",
       .request = kind("CardRequest"),
       .data = kind("SavedCard"),
       .errors = {"usage", "input_malformed", "billing_unavailable", "card_rejected", "dlocal_unavailable"},
       .dryRun = true});
  // Has no emisor and no role: the caller is recognized only by the signature in Authorization.
  add("POST /v1/billing/dlocal",
      {.operationID = "notifyBilling",
       .tag = "billing",
       .summary = "dLocal Go's notice of a payment",
       .description = "For dLocal Go alone, signed in Authorization (V2-HMAC-SHA256); any other caller gets "
                      "forbidden.",
       .request = kind("BillingNotification"),
       .data = kind("BillingNotified"),
       .errors = {"forbidden", "input_malformed", "billing_unavailable"}});
  add("GET /v1/verificar/{ruc}",
      {.operationID = "getVerifiedEmisor",
       .tag = "verify",
       .summary = "The emisor a verification page is for",
       .data = kind("VerifiedEmisor"),
       .errors = {"not_on_record"}});
  // Sets environmentAnswered, the only route in the table that does, so the answer carries the
  // Tesk-Environment header.
  add("POST /v1/verificar/{ruc}",
      {.operationID = "verifyETicket",
       .tag = "verify",
       .summary = "Check a printed e-Ticket",
       .description = "Only e-Tickets and their notes; a failed check never says which datum was wrong; checks are "
                      "limited per client address an hour. The Tesk-Environment header of the answer says whether "
                      "the e-Ticket is of DGI's testing environment, where it has no fiscal effect.",
       .request = kind("VerifyRequest"),
       .rawAnswer = "application/pdf",
       .rawAnswerDescription = "the e-Ticket printed as its emisor signed it",
       .errors = {"not_on_record", "verification_failed", "too_many_requests"},
       .environmentAnswered = true});
  // The list is returned by value and moved into the table's ops member.
  return ops;
}

// byKey holds string_view keys and doc pointers into ops. ops must therefore be declared before
// byKey, so it is built first, and must never be resized once the constructor has run.
struct table {
  std::vector<std::pair<std::string, operationDoc>> ops = build();
  std::unordered_map<std::string_view, const operationDoc*> byKey;
  // One or two upper-case letters or digits, anchored at both ends, compiled once together with
  // the table.
  RE2 series{"^[A-Z0-9]{1,2}$"};
  // 22 to 64 letters, digits, underscores or dashes; the dash at the end of the class is a literal
  // character.
  RE2 visitorID{"^[A-Za-z0-9_-]{22,64}$"};

  table() {
    // emplace keeps the first entry for a key. A duplicate key added in build would still be
    // listed by Operations but never found by Operation.
    for (const auto& [key, doc] : ops) byKey.emplace(key, &doc);
  }
};

// A function-local static: built once on the first call, even with concurrent callers, and shared
// by every accessor below.
const table& theTable() {
  static const table t;
  return t;
}

}  // namespace

const std::vector<std::pair<std::string, operationDoc>>& Operations() { return theTable().ops; }

// Returns nullptr for a key not in the table. The key must match exactly, with method, one space
// and pattern, as in "GET /v1/health".
const operationDoc* Operation(std::string_view key) {
  const auto& byKey = theTable().byKey;
  auto it = byKey.find(key);
  return it == byKey.end() ? nullptr : it->second;
}

// A static of its own, built on its first call. Every tag that build uses has an entry here,
// listed in this order.
const std::vector<tagDoc>& Tags() {
  static const std::vector<tagDoc> tags = {
      {"discovery", "Where the API describes itself, and whether it works."},
      {"login", "How a person gets a token: a link mailed to them and confirmed in Orvalia's portal. Programs do not "
                "log in: their person gives them an agent token."},
      {"account", "Who the token is, and the person's own tokens."},
      {"emisores", "The emisores the caller may act on: profile, CAEs, alerts, members and the whole ledger."},
      {"cfes", "The CFE an emisor issues: issue one, list them, get one with its XML and PDF, mail it to the buyer."},
      {"months", "An emisor's month for its accountant: the VAT of its CFE by rate in pesos, the spreadsheet and "
                 "PDFs, and the monthly mail."},
      {"received", "The CFE other emisores sent the emisor as their buyer, and its commercial answer to each."},
      {"chat", "The chat with Orvalia's invoicing assistant, for people: one thread per person, emisor and DGI "
               "environment, whose tools are the API's own routes called as the person."},
      {"visitor", "The chat of Orvalia's public page, for a visitor without an account: one thread per id that the "
                  "visitor's browser makes, sent in the Tesk-Visitor header. It answers what the service is and "
                  "costs and signs the business up, and has nothing fiscal."},
      {"signup", "A business starting with Orvalia without an account: its RUC checked against DGI and a login link "
                 "mailed, whose confirmation makes the emisor with the person as its admin."},
      {"billing", "What Orvalia charges each emisor a month: the card its admins load through dLocal Go's card "
                  "fields, where the charges stand, and dLocal's notices."},
      {"verify", "The public check a buyer makes of a printed e-Ticket, behind the portal's verification page for "
                 "the emisor's RUC."},
  };
  return tags;
}

// Returns the table's single compiled pattern, so all callers share the same RE2 object.
const re2::RE2& SeriesPattern() { return theTable().series; }

// Kept in the same table so it is compiled once, and it matches the id rules that kVisitorRules
// states.
const re2::RE2& VisitorIDPattern() { return theTable().visitorID; }

}  // namespace tesk::api
