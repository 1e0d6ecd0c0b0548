// The operations of the client: each builds its path, query and body and
// makes one request through the transport of client.cpp.
#include <algorithm>

#include "internal/api/client.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace tesk::api {
namespace {

// What an answer record is called when the answer holds none.
template <class R>
std::string_view noun(const R&) {
  // The fallback name for a record with no overload of its own (TokenCreated, api::Preview, a
  // parsed JSON value, for example). For an exact type match the plain overloads below win over
  // this template, so "holds no record" is only ever said of those other records.
  return "record";
}
std::string_view noun(const api::CFE&) { return "CFE"; }
std::string_view noun(const CFEs&) { return "list of CFE"; }
std::string_view noun(const api::Me&) { return "user"; }
std::string_view noun(const LoginStart&) { return "login"; }
std::string_view noun(const api::Emisor&) { return "emisor"; }
std::string_view noun(const api::Emisores&) { return "list of emisores"; }
std::string_view noun(const CAEImport&) { return "CAE"; }
std::string_view noun(const Member&) { return "member"; }
std::string_view noun(const api::Members&) { return "list of members"; }
std::string_view noun(const ApplicationResult&) { return "application"; }
std::string_view noun(const api::Received&) { return "received CFE"; }
std::string_view noun(const ReceivedList&) { return "list of received CFE"; }
std::string_view noun(const api::Tokens&) { return "list of tokens"; }
std::string_view noun(const api::Alerts&) { return "list of alerts"; }
std::string_view noun(const api::Items&) { return "list of items"; }
std::string_view noun(const api::Certificate&) { return "certificate"; }
std::string_view noun(const CertificateReplacement&) { return "certificate"; }
std::string_view noun(const api::RUT&) { return "RUT record"; }

// The member that carries a list answer's list: it must be there, though
// null reads as an empty list (the API writes an empty list so); "" for a
// record that is no list answer.
template <class R>
std::string_view listMember(const R&) {
  // The fallback for records that are not list answers: an empty name makes Holding skip the
  // presence check.
  return "";
}
// For a list answer the member must appear in the data object: {"cfes": null} passes and ListOf
// turns it into an empty list, while {} without "cfes" is no usable answer.
std::string_view listMember(const CFEs&) { return "cfes"; }
std::string_view listMember(const api::Emisores&) { return "emisores"; }
std::string_view listMember(const api::Members&) { return "members"; }
std::string_view listMember(const ReceivedList&) { return "received"; }
std::string_view listMember(const api::Tokens&) { return "tokens"; }
std::string_view listMember(const api::Alerts&) { return "alerts"; }
std::string_view listMember(const api::Items&) { return "items"; }

// The first member an answer record cannot be used without and lacks, or
// "": each record by what names it (a CFE by its type, series and number,
// which the road fetches and names files by; a user or a member by the
// address, an emisor and a RUT record by their RUC, a CAE, an application,
// a received CFE, a token and an alert by their id, a certificate by its
// serial and validity), and a login by the poll secret and code it hands
// on.
template <class R>
std::string_view lacking(const R&) {
  // The fallback for records with nothing they cannot go without; for those, Whole checks only
  // that the data was an object.
  return "";
}
std::string_view lacking(const api::CFE& c) {
  // Decoding leaves unset members at their zero values (Answer value-initializes its record), so a
  // code of zero or less, an empty series or a number of zero or less means the answer did not
  // carry it.
  if (c.Type.code() <= 0) return "type";
  if (c.Series.empty()) return "series";
  if (c.Number <= 0) return "number";
  return "";
}
std::string_view lacking(const api::Me& m) { return m.Email.empty() ? "email" : ""; }
std::string_view lacking(const LoginStart& l) {
  if (l.PollSecret.empty()) return "poll_secret";
  if (l.UserCode.empty()) return "user_code";
  return "";
}
std::string_view lacking(const EmisorSummary& e) { return e.RUC.empty() ? "ruc" : ""; }
std::string_view lacking(const api::Emisor& e) {
  if (e.RUC.empty()) return "ruc";
  // The profile is optional; its RUC is checked only when a profile came.
  if (e.Profile && e.Profile->Value.ruc.empty()) return "profile.ruc";
  return "";
}
std::string_view lacking(const CAEImport& i) { return i.CAE.ID.empty() ? "cae.id" : ""; }
std::string_view lacking(const Member& m) { return m.Email.empty() ? "email" : ""; }
std::string_view lacking(const ApplicationResult& r) { return r.Application.ID <= 0 ? "application.id" : ""; }
std::string_view lacking(const api::Received& r) { return r.ID <= 0 ? "id" : ""; }
std::string_view lacking(const Token& t) { return t.ID <= 0 ? "id" : ""; }
std::string_view lacking(const Alert& a) { return a.ID <= 0 ? "id" : ""; }
std::string_view lacking(const api::RUT& r) { return r.RUC.empty() ? "ruc" : ""; }
std::string_view lacking(const api::Certificate& c) {
  if (c.Serial.empty()) return "serial";
  if (c.ValidFrom.empty()) return "valid_from";
  if (c.ValidTo.empty()) return "valid_to";
  return "";
}
std::string_view lacking(const CertificateReplacement& r) {
  // The certificate's missing member is named with a "certificate." prefix so the message points
  // into the replacement record. Only three names can come back from lacking(Certificate), so
  // anything other than serial or valid_from is valid_to.
  if (std::string_view member = lacking(r.Certificate); !member.empty()) {
    if (member == "serial") return "certificate.serial";
    if (member == "valid_from") return "certificate.valid_from";
    return "certificate.valid_to";
  }
  return "";
}
// The first row of `list` that lacks a member, as lacking names it.
template <class T>
std::string_view lackingIn(const std::optional<std::vector<T>>& list) {
  // A list that decoded as absent or null has no rows to check; whether the member was present at
  // all is Holding's job, not this one.
  if (!list) return "";
  for (const T& row : *list) {
    if (std::string_view member = lacking(row); !member.empty()) return member;
  }
  return "";
}
// These list overloads follow lackingIn so that Whole's call to lacking(out) finds them; each one
// reports the member missing from the first bad row, not which row it is.
std::string_view lacking(const CFEs& list) { return lackingIn(list.List); }
std::string_view lacking(const api::Emisores& list) { return lackingIn(list.List); }
std::string_view lacking(const api::Members& list) { return lackingIn(list.List); }
std::string_view lacking(const ReceivedList& list) { return lackingIn(list.Received); }
std::string_view lacking(const api::Tokens& list) { return lackingIn(list.List); }
std::string_view lacking(const api::Alerts& list) { return lackingIn(list.List); }

// What an answer's data held beside what it decoded into: an object, and
// the list member it lacks ("" when none).
struct Held {
  // Stays false when the decode callback never runs (an envelope whose ok answer has no data), so
  // Whole then reports "holds no <noun>".
  bool object = false;
  // Views the literal that listMember returns, so it stays valid after the callback ends.
  std::string_view absent;
};

// Where a JSON operation's data goes: `out`, noting in `held` what the
// answer held.
template <class R>
Decode Holding(R* out, Held* held) {
  // Into(out) is built once and captured; the callback notes what the data looked like before
  // decoding it, so `held` is filled in even when decoding then fails.
  return [out, held, into = Into(out)](const base::json::Value& data) {
    held->object = data.is_object();
    // Find gives nullptr only for a key that is absent, so a list member present as null counts as
    // present. The check runs only for objects and only for records that listMember names.
    if (std::string_view list = listMember(*out); held->object && !list.empty() && data.Find(list) == nullptr) {
      held->absent = list;
    }
    // A decode failure goes back to call, which reports it as no usable answer; Answer then
    // returns before reaching Whole.
    return into(data);
  };
}

// Nothing when the answer held `out` whole; else the unusable answer that
// holds no such record, naming the member it lacks.
template <class R>
base::Status Whole(std::string_view method, std::string_view path, const Held& held, const R& out) {
  // The checks run in order: not an object, then a missing list member, then a missing required
  // member. For example, data [] for a CFE gives "…answer to GET <path> holds no CFE".
  if (!held.object) return base::Fail(unusableAnswer(method, path, base::Format("holds no %s", noun(out))));
  if (!held.absent.empty()) {
    return base::Fail(
        unusableAnswer(method, path, base::Format("holds no %s: it has no %s", noun(out), held.absent)));
  }
  if (std::string_view member = lacking(out); !member.empty()) {
    return base::Fail(unusableAnswer(method, path, base::Format("holds no %s: it has no %s", noun(out), member)));
  }
  return base::Ok();
}

// One JSON operation whose answer's data decodes into R; an answer that
// holds none, or one without what R cannot go without, is no usable answer.
template <class R>
base::Result<R> Answer(const Client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                       const Query& query = {}, const Payload& payload = Payload::None()) {
  // Value-initialized so that any member the answer leaves out keeps the zero or empty value that
  // lacking tests for.
  R out{};
  Held held;
  // Transport failures, API Errors and undecodable data come back as call gave them; only a
  // successful call goes on to the wholeness check.
  if (auto st = c.call(ctx, method, path, query, payload, Holding(&out, &held)); !st) return base::Fail(st.error());
  if (auto st = Whole(method, path, held, out); !st) return base::Fail(st.error());
  return out;
}

// `bytes`, a download of `path` by `method`, when it begins as `kind` does;
// else the unusable answer that is not `what`.
base::Result<std::string> Claimed(base::Result<std::string> bytes, std::string_view path, Content kind,
                                  std::string_view what, std::string_view method = "GET") {
  // A failed download is passed on unchanged; only bytes that did arrive are checked for their
  // kind.
  if (!bytes) return bytes;
  // The method only names the request in the message; Preview passes "POST", and the downloads
  // keep the default "GET".
  if (!Looks(kind, *bytes)) return base::Fail(unusableAnswer(method, path, base::Format("is not %s", what)));
  return bytes;
}

// The list of an answer record (empty when the answer had none).
template <class R, class T>
base::Result<std::vector<T>> ListOf(base::Result<R> answer, std::optional<std::vector<T>> R::*list) {
  if (!answer) return base::Fail(answer.error());
  // An answer whose list member was null decoded to no vector, which becomes an empty list here;
  // the list is moved out of the answer record.
  return std::move(((*answer).*list).value_or(std::vector<T>{}));
}

// `query` with `key` set to `value` when the value is not empty.
void SetIf(Query& query, const std::string& key, const std::string& value) {
  // An empty value leaves the key unset, so the API gets no key rather than one with an empty
  // value.
  if (!value.empty()) query[key] = {value};
}

}  // namespace

// `rest` is appended as it stands: callers that put user text in it (RUT, Grant, Revoke, Month)
// escape that segment themselves.
std::string emisorPath(std::string_view ruc, std::string_view rest) {
  return "/v1/emisores/" + EscapeSegment(ruc) + std::string(rest);
}

std::string cfePath(std::string_view ruc, cfe::Type type, std::string_view series, int64_t number,
                    std::string_view rest) {
  // The series is upper-cased before it is escaped: series "a", number 7 and rest "/mail" give
  // "<emisor path>/cfes/<type code>/A/7/mail".
  return emisorPath(ruc) +
         base::Format("/cfes/%d/%s/%d%s", type.code(), EscapeSegment(base::ToUpper(series)), number, rest);
}

// Through Answer, a login start without a poll secret or a user code is no usable answer.
base::Result<LoginStart> Client::StartLogin(const base::Context& ctx, const LoginStartRequest& request) const {
  return Answer<LoginStart>(*this, ctx, "POST", "/v1/login", {}, Payload::Of(request));
}

base::Result<Collected> Client::CollectLogin(const base::Context& ctx, const std::string& poll_secret) const {
  // Decoded with plain Into rather than Answer, so the only shape check is the token test below; a
  // pending login arrives as an API Error, not as data.
  TokenSecret secret;
  auto st = call(ctx, "POST", "/v1/login/collect", {}, Payload::Of(CollectRequest{poll_secret}), Into(&secret));
  if (!st) {
    // Only the API's login_pending code becomes a pending result; any other API Error and every
    // transport failure are returned as they stand.
    if (const Error* e = AsError(st.error()); e != nullptr && e->Code == "login_pending") {
      return Collected{"", true};
    }
    return base::Fail(st.error());
  }
  if (secret.Token.empty()) return base::Fail(unusableAnswer("POST", "/v1/login/collect", "holds no token"));
  return Collected{secret.Token, false};
}

base::Result<api::Me> Client::Me(const base::Context& ctx) const { return Answer<api::Me>(*this, ctx, "GET", "/v1/me"); }

base::Status Client::Logout(const base::Context& ctx) const {
  // An empty Decode: whatever data the answer carries is not read, and only the envelope's outcome
  // matters.
  return call(ctx, "POST", "/v1/logout", {}, Payload::None(), nullptr);
}

base::Result<std::vector<Token>> Client::Tokens(const base::Context& ctx) const {
  // The list comes out of the Tokens record; a null list is an empty result.
  return ListOf(Answer<api::Tokens>(*this, ctx, "GET", "/v1/tokens"), &api::Tokens::List);
}

base::Result<TokenCreated> Client::CreateToken(const base::Context& ctx, const TokenRequest& request,
                                               bool dry_run) const {
  // Answer already requires an object; the secret check below holds only for real runs.
  auto created = Answer<TokenCreated>(*this, ctx, "POST", "/v1/tokens", dryRunQuery(dry_run), Payload::Of(request));
  // The secret is given only here; a dry run makes no token to hold one.
  if (created && !dry_run && created->Secret.empty()) {
    return base::Fail(unusableAnswer("POST", "/v1/tokens", "holds no token: it has no secret"));
  }
  return created;
}

base::Status Client::RevokeToken(const base::Context& ctx, int64_t id, bool dry_run) const {
  // The id travels as a decimal path segment, unescaped, since it holds only digits and a possible
  // sign.
  return call(ctx, "DELETE", base::Format("/v1/tokens/%d", id), dryRunQuery(dry_run), Payload::None(), nullptr);
}

base::Result<std::vector<EmisorSummary>> Client::Emisores(const base::Context& ctx) const {
  return ListOf(Answer<api::Emisores>(*this, ctx, "GET", "/v1/emisores"), &api::Emisores::List);
}

base::Result<api::Emisor> Client::Emisor(const base::Context& ctx, const std::string& ruc) const {
  // The RUC is escaped by emisorPath; the emisor must carry a RUC and, when it has a profile, the
  // profile's RUC.
  return Answer<api::Emisor>(*this, ctx, "GET", emisorPath(ruc));
}

base::Result<api::Emisor> Client::SetProfile(const base::Context& ctx, const std::string& ruc,
                                             const cfe::Issuer& profile, bool dry_run) const {
  // The profile goes through cfe::ToJSON rather than Payload::Of, since it is a cfe::Issuer.
  return Answer<api::Emisor>(*this, ctx, "PUT", emisorPath(ruc, "/profile"), dryRunQuery(dry_run),
                             Payload::JSON(cfe::ToJSON(profile)));
}

base::Result<std::string> Client::Logo(const base::Context& ctx, const std::string& ruc) const {
  // The path is kept so that the kind check can name it in its error.
  const std::string path = emisorPath(ruc, "/profile/logo");
  // download fetches by GET with no query, up to kMaxDownload bytes; the bytes must begin as a PNG
  // or a JPEG does.
  return Claimed(download(ctx, path), path, Content::kLogo, "a PNG or JPEG image");
}

base::Result<api::Emisor> Client::SetLogo(const base::Context& ctx, const std::string& ruc, std::string image,
                                          bool dry_run) const {
  // Payload::Image sends the bytes with the Content-Type sniffed from them, whatever the caller
  // thinks the file is.
  return Answer<api::Emisor>(*this, ctx, "PUT", emisorPath(ruc, "/profile/logo"), dryRunQuery(dry_run),
                             Payload::Image(std::move(image)));
}

base::Result<api::Emisor> Client::RemoveLogo(const base::Context& ctx, const std::string& ruc, bool dry_run) const {
  // No body is sent; the answer must still hold the emisor, which Answer checks.
  return Answer<api::Emisor>(*this, ctx, "DELETE", emisorPath(ruc, "/profile/logo"), dryRunQuery(dry_run));
}

base::Result<std::string> Client::Preview(const base::Context& ctx, const std::string& ruc,
                                          const PreviewRequest& request) const {
  const std::string path = emisorPath(ruc, "/cfes/preview");
  // The same path and body as PreviewTotals, but read as raw bytes up to kMaxDownload;
  // PreviewTotals goes through call, which asks for JSON.
  return Claimed(fetchAll(ctx, "POST", path, Payload::Of(request)), path, Content::kPDF, "a PDF", "POST");
}

base::Result<api::Preview> Client::PreviewTotals(const base::Context& ctx, const std::string& ruc,
                                                 const PreviewRequest& request) const {
  // api::Preview has no required members, so any JSON object in the data is accepted.
  return Answer<api::Preview>(*this, ctx, "POST", emisorPath(ruc, "/cfes/preview"), {}, Payload::Of(request));
}

base::Result<api::RUT> Client::RUT(const base::Context& ctx, const std::string& ruc, const std::string& other) const {
  // The other RUC is escaped as its own segment under the emisor's path.
  return Answer<api::RUT>(*this, ctx, "GET", emisorPath(ruc, "/rut/" + EscapeSegment(other)));
}

base::Result<api::Items> Client::Items(const base::Context& ctx, const std::string& ruc, const std::string& words,
                                       const std::string& receptor) const {
  // With no words and no receptor the query stays empty and nothing follows the path.
  Query query;
  SetIf(query, "q", words);
  SetIf(query, "receptor", receptor);
  return Answer<api::Items>(*this, ctx, "GET", emisorPath(ruc, "/items"), query);
}

base::Result<CAEImport> Client::ImportCAE(const base::Context& ctx, const std::string& ruc, std::string cae_file,
                                          bool dry_run) const {
  // The CAE file goes as XML without being read here; the answer must carry the imported CAE's id.
  return Answer<CAEImport>(*this, ctx, "POST", emisorPath(ruc, "/caes"), dryRunQuery(dry_run),
                           Payload::XML(std::move(cae_file)));
}

base::Result<std::vector<Alert>> Client::Alerts(const base::Context& ctx, const std::string& ruc) const {
  // Every alert in the answer must have an id, or the whole answer is unusable.
  return ListOf(Answer<api::Alerts>(*this, ctx, "GET", emisorPath(ruc, "/alerts")), &api::Alerts::List);
}

base::Result<api::Certificate> Client::Certificate(const base::Context& ctx, const std::string& ruc) const {
  return Answer<api::Certificate>(*this, ctx, "GET", emisorPath(ruc, "/certificate"));
}

base::Result<CertificateReplacement> Client::ReplaceCertificate(const base::Context& ctx, const std::string& ruc,
                                                                std::string pkcs12, std::string password,
                                                                bool dry_run) const {
  // The password and the PKCS#12 bytes travel together in one JSON body; how the Data member
  // encodes the bytes is left to the record's encoding.
  CertificateRequest request;
  request.PKCS12.Data = std::move(pkcs12);
  request.Password = std::move(password);
  return Answer<CertificateReplacement>(*this, ctx, "PUT", emisorPath(ruc, "/certificate"), dryRunQuery(dry_run),
                                        Payload::Of(request));
}

base::Result<std::vector<Member>> Client::Members(const base::Context& ctx, const std::string& ruc) const {
  return ListOf(Answer<api::Members>(*this, ctx, "GET", emisorPath(ruc, "/members")), &api::Members::List);
}

base::Result<Member> Client::Grant(const base::Context& ctx, const std::string& ruc, const std::string& email,
                                   const GrantRequest& request, bool dry_run) const {
  // The address is escaped as one segment; "@" is one of the bytes EscapeSegment keeps.
  return Answer<Member>(*this, ctx, "PUT", emisorPath(ruc, "/members/" + EscapeSegment(email)), dryRunQuery(dry_run),
                        Payload::Of(request));
}

base::Status Client::Revoke(const base::Context& ctx, const std::string& ruc, const std::string& email,
                            bool dry_run) const {
  // Like Logout, nothing in the answer's data is decoded.
  return call(ctx, "DELETE", emisorPath(ruc, "/members/" + EscapeSegment(email)), dryRunQuery(dry_run),
              Payload::None(), nullptr);
}

base::Result<Issued> Client::Issue(const base::Context& ctx, const std::string& ruc, const IssueRequest& request,
                                   bool dry_run) const {
  // Issue cannot use Answer because it also needs the environment, which only callNaming returns;
  // it repeats Answer's steps by hand.
  Issued out;
  Held held;
  const std::string path = emisorPath(ruc, "/cfes");
  Named named = callNaming(ctx, "POST", path, dryRunQuery(dry_run), Payload::Of(request), Holding(&out.cfe, &held));
  // A failed call returns its error and drops any environment the answer named.
  if (!named.status) return base::Fail(named.status.error());
  if (auto st = Whole("POST", path, held, out.cfe); !st) return base::Fail(st.error());
  // Empty when the answer named no environment.
  out.environment = std::move(named.environment);
  return out;
}

base::Result<std::vector<api::CFE>> Client::CFEsOn(const base::Context& ctx, const std::string& ruc,
                                                   const std::string& date) const {
  // The date is always put in the query, even when it is empty, unlike the optional filters sent
  // through SetIf.
  return ListOf(Answer<CFEs>(*this, ctx, "GET", emisorPath(ruc, "/cfes"), {{"date", {date}}}), &CFEs::List);
}

base::Result<std::vector<api::CFE>> Client::CFEsTo(const base::Context& ctx, const std::string& ruc,
                                                   const std::string& receptor, const std::string& from,
                                                   const std::string& to) const {
  // The receptor is always sent; the range ends are sent only when they are given.
  Query query{{"receptor", {receptor}}};
  SetIf(query, "from", from);
  SetIf(query, "to", to);
  return ListOf(Answer<CFEs>(*this, ctx, "GET", emisorPath(ruc, "/cfes"), query), &CFEs::List);
}

base::Result<CFEs> Client::CFEsNamed(const base::Context& ctx, const std::string& ruc, const std::string& name,
                                     const std::string& from, const std::string& to) const {
  Query query{{"receptor_name", {name}}};
  SetIf(query, "from", from);
  SetIf(query, "to", to);
  // The whole CFEs record is returned rather than its list, so the caller keeps the other members
  // the answer carries with the CFE.
  return Answer<CFEs>(*this, ctx, "GET", emisorPath(ruc, "/cfes"), query);
}

base::Result<api::CFE> Client::CFEByKey(const base::Context& ctx, const std::string& ruc,
                                        const std::string& key) const {
  // The answer must be a well-formed list first; a failure there is returned before the rows are
  // counted.
  auto list = ListOf(Answer<CFEs>(*this, ctx, "GET", emisorPath(ruc, "/cfes"), {{"key", {key}}}), &CFEs::List);
  if (!list) return base::Fail(list.error());
  // Zero rows or more than one both fail: two rows give "<ErrUnusable>: 2 CFE for one key". This
  // message names no path.
  if (list->size() != 1) return base::Fail(Unusable(base::Errorf("%d CFE for one key", list->size())));
  // Exactly one row exists here, so front() is valid and is moved out.
  return std::move(list->front());
}

base::Result<api::CFE> Client::CFE(const base::Context& ctx, const std::string& ruc, cfe::Type type,
                                   const std::string& series, int64_t number) const {
  // The series is upper-cased and escaped by cfePath; the CFE answered must carry a type, a series
  // and a number.
  return Answer<api::CFE>(*this, ctx, "GET", cfePath(ruc, type, series, number));
}

base::Result<api::CFE> Client::Mail(const base::Context& ctx, const std::string& ruc, cfe::Type type,
                                    const std::string& series, int64_t number, const std::string& to,
                                    bool dry_run) const {
  // The recipient goes in the body; the answer must be the CFE, checked like any other CFE answer.
  return Answer<api::CFE>(*this, ctx, "POST", cfePath(ruc, type, series, number, "/mail"), dryRunQuery(dry_run),
                          Payload::Of(MailRequest{to}));
}

base::Result<ApplicationResult> Client::Apply(const base::Context& ctx, const std::string& ruc, cfe::Type type,
                                              const std::string& series, int64_t number,
                                              const ApplicationRequest& request, bool dry_run) const {
  // The answer must carry the application's id.
  return Answer<ApplicationResult>(*this, ctx, "POST", cfePath(ruc, type, series, number, "/applications"),
                                   dryRunQuery(dry_run), Payload::Of(request));
}

base::Result<ApplicationResult> Client::ReverseApplication(const base::Context& ctx, const std::string& ruc,
                                                           int64_t id, bool dry_run) const {
  // Reversal is addressed by the application id under the emisor, not under the CFE it was applied
  // to.
  return Answer<ApplicationResult>(*this, ctx, "DELETE", emisorPath(ruc, base::Format("/applications/%d", id)),
                                   dryRunQuery(dry_run));
}

base::Result<std::string> Client::SignedXML(const base::Context& ctx, const std::string& ruc, cfe::Type type,
                                            const std::string& series, int64_t number) const {
  const std::string path = cfePath(ruc, type, series, number, "/xml");
  // The bytes are accepted only when they begin with "<", after an optional BOM and blanks.
  return Claimed(download(ctx, path), path, Content::kSignedXML, "a signed CFE");
}

base::Status Client::Export(const base::Context& ctx, const std::string& ruc, const Stream& body) const {
  const std::string path = emisorPath(ruc, "/export");
  // Looks needs at least this many bytes to judge a download.
  constexpr size_t kHead = 16;  // SQLite's header
  std::string head;             // the first bytes, held until they show a ledger
  // Once true, every later piece goes straight to `body`.
  bool shown = false;
  // Runs at most once in practice: it checks the held bytes, opens the caller's sink before any
  // write, then hands over everything held so far as one piece.
  auto show = [&]() -> base::Status {
    if (!Looks(Content::kLedger, head)) return base::Fail(unusableAnswer("GET", path, "is not a ledger"));
    shown = true;
    if (body.open) {
      if (auto st = body.open(); !st) return st;
    }
    return body.write(head);
  };
  Stream checked;
  // `checked` has no open, so the caller's open runs only from show, once the bytes are judged to
  // be a ledger.
  checked.write = [&](std::string_view chunk) -> base::Status {
    if (shown) return body.write(chunk);
    head.append(chunk);
    // Pieces are held until 16 bytes have come: pieces of 10 and 10 bytes hold the first, then
    // show writes all 20 at once, and later pieces pass straight through.
    return head.size() < kHead ? base::Ok() : show();
  };
  // Errors from fetch, from show or from the caller's sink come back as they stand.
  if (auto st = fetch(ctx, "GET", path, {}, Payload::None(), checked); !st) return st;
  // An answer that ended before 16 bytes, an empty one included, is judged here on what arrived.
  return shown ? base::Ok() : show();
}

base::Result<std::vector<api::Received>> Client::ReceivedOn(const base::Context& ctx, const std::string& ruc,
                                                            const std::string& date, bool unanswered) const {
  // With `unanswered` the date is not sent at all; otherwise the date is sent even when it is
  // empty.
  const Query query = unanswered ? Query{{"unanswered", {"true"}}} : Query{{"date", {date}}};
  return ListOf(Answer<ReceivedList>(*this, ctx, "GET", emisorPath(ruc, "/received"), query),
                &ReceivedList::Received);
}

base::Result<api::Received> Client::AnswerReceived(const base::Context& ctx, const std::string& ruc, int64_t id,
                                                   const AnswerRequest& request, bool dry_run) const {
  return Answer<api::Received>(*this, ctx, "POST", emisorPath(ruc, base::Format("/received/%d/answer", id)),
                               dryRunQuery(dry_run), Payload::Of(request));
}

base::Result<base::json::Value> Client::Month(const base::Context& ctx, const std::string& ruc,
                                              const std::string& month) const {
  const std::string path = emisorPath(ruc, "/months/" + EscapeSegment(month));
  // Answer for a parsed JSON value checks only that the data is an object; the month check below
  // supplies the rest.
  auto view = Answer<base::json::Value>(*this, ctx, "GET", path);
  if (!view) return view;
  // A month view is named by the month its summary is of.
  const base::json::Value* summary = view->Find("summary");
  const base::json::Value* named = summary != nullptr ? summary->Find("month") : nullptr;
  // The month must be a non-empty string; a missing summary, a missing month or any other JSON
  // kind fails in the same way.
  if (named == nullptr || !named->is_string() || named->text().empty()) {
    return base::Fail(unusableAnswer("GET", path, "holds no month view: it has no summary.month"));
  }
  return view;
}

base::Result<std::string> Client::MonthSpreadsheet(const base::Context& ctx, const std::string& ruc,
                                                   const std::string& month) const {
  const std::string path = emisorPath(ruc, "/months/" + EscapeSegment(month) + "/spreadsheet");
  // The bytes must begin as a ZIP container does ("PK").
  return Claimed(download(ctx, path), path, Content::kWorkbook, "a workbook");
}

base::Result<base::json::Value> Client::MailMonth(const base::Context& ctx, const std::string& ruc,
                                                  const std::string& month, bool dry_run) const {
  const std::string path = emisorPath(ruc, "/months/" + EscapeSegment(month) + "/mail");
  // A dry run still returns a report, which has to pass the same recipient check.
  auto report = Answer<base::json::Value>(*this, ctx, "POST", path, dryRunQuery(dry_run));
  if (!report) return report;
  // A month's mail, sent or not, always has its recipients.
  const base::json::Value* to = report->Find("to");
  // `to` must be an array with at least one entry; absent, another kind or an empty array are all
  // unusable.
  if (to == nullptr || !to->is_array() || to->items().empty()) {
    return base::Fail(unusableAnswer("POST", path, "holds no mail report: it has no recipients"));
  }
  return report;
}

}  // namespace tesk::api
