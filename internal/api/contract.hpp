// The remaining records of the remote API's contract: the request bodies
// that callers send and the answer records that only the API server fills
// (login, tokens, emisores, members, chat, signup, billing, verification).
// The API client writes the requests and reads the answers; nothing here
// makes an answer. A list always written is null when absent and [] when
// empty (an optional list); secrets (a PIN, a PKCS#12 file, a token, a
// login's link and poll secrets) are texts like any other, and a decoding
// error names their key, never their value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/emisor_records.hpp"
#include "internal/api/records.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/record.hpp"
#include "internal/billingrun/status.hpp"

namespace tesk::api {

// The answer of an operation that answers nothing: the empty object {}.
struct EmptyObject {
  // With no members, the defaulted comparison makes any two EmptyObject values equal.
  bool operator==(const EmptyObject&) const = default;
};

// With no keys, any visitor finds nothing to do, and the record stands for the empty object.
template <class V, class R>
  requires base::record::RecordOf<R, EmptyObject>
void Fields(V&, R&) {}

// A person's request for a login link.
struct LoginStartRequest {
  std::string Email;
  // This file checks no value of Client; whatever text is set is written.
  std::string Client;  // "cli" or "portal"
  std::string Device;

  bool operator==(const LoginStartRequest&) const = default;
};

// The secret a login link carries.
struct LinkRequest {
  std::string LinkSecret;  // a secret: never in an error text or log

  bool operator==(const LinkRequest&) const = default;
};

// The terminal's request for the token of a confirmed login.
struct CollectRequest {
  std::string PollSecret;  // a secret

  bool operator==(const CollectRequest&) const = default;
};

// A new agent token.
struct TokenRequest {
  std::string Name;
  std::string RUC;
  std::string Environment;
  std::string Role;  // the token's highest role
  // This is kept as text; no date parsing happens in this file.
  std::string Expires;

  bool operator==(const TokenRequest&) const = default;
};

// A role given to a person on an emisor.
struct GrantRequest {
  std::string Role;
  std::string Name;

  bool operator==(const GrantRequest&) const = default;
};

// A new signing certificate.
struct CertificateRequest {
  // Bytes is the records.hpp type, so the file's encoding is whatever that type's visitor writes.
  Bytes PKCS12;  // the PKCS#12 file; a secret
  std::string Password;  // the file's PIN; a secret

  bool operator==(const CertificateRequest&) const = default;
};

// A sale to issue.
struct IssueRequest {
  // The same key sent again names the same issue. This file only carries the key.
  std::string Key;  // the idempotency key
  SaleRecord Sale;
  std::string UIValue;

  bool operator==(const IssueRequest&) const = default;
};

// A sale to preview; without one, the sample sale.
struct PreviewRequest {
  // Leaving this empty asks for the sample sale, as the type's comment says.
  std::optional<SaleRecord> Sale;
  std::string UIValue;

  bool operator==(const PreviewRequest&) const = default;
};

// Where to mail a CFE.
struct MailRequest {
  std::string To;

  bool operator==(const MailRequest&) const = default;
};

// A CFE by its type, series and number.
struct CFEName {
  // Type and Number are integers while Series is text, so a visitor reads a number into Type or
  // Number and rejects text there.
  int64_t Type = 0;
  std::string Series;
  int64_t Number = 0;

  bool operator==(const CFEName&) const = default;
};

// A collection applied to an invoice.
struct ApplicationRequest {
  CFEName Collection;
  // Both amounts are base::Decimal and not double, so the figures keep their exact digits.
  base::Decimal Amount;
  base::Decimal Rate;

  bool operator==(const ApplicationRequest&) const = default;
};

// The commercial answer to a received CFE.
struct AnswerRequest {
  std::string Answer;
  // This is a plain vector, unlike the optional List of the Reasons answer, so it cannot tell null
  // from [].
  std::vector<Reason> Reasons;

  bool operator==(const AnswerRequest&) const = default;
};

// A message a person sends to the chat.
struct ChatMessageRequest {
  std::string Text;

  bool operator==(const ChatMessageRequest&) const = default;
};

// The comment that goes with a person's feedback on a chat message.
struct ChatFeedbackRequest {
  std::string Comment;

  bool operator==(const ChatFeedbackRequest&) const = default;
};

// A request to sign an emisor up by its RUC and an email.
struct SignupRequest {
  std::string Email;
  std::string RUC;

  bool operator==(const SignupRequest&) const = default;
};

// The card fields of the gateway's form.
struct CardRequest {
  std::string Token;
  std::string FirstName;
  std::string LastName;
  std::string Document;
  std::string Email;

  bool operator==(const CardRequest&) const = default;
};

// The gateway's notice of a payment, named by its id.
struct BillingNotification {
  std::string PaymentID;

  bool operator==(const BillingNotification&) const = default;
};

// The data printed on an e-Ticket that a buyer checks.
struct VerifyRequest {
  int64_t Type = 0;
  std::string Series;
  int64_t Number = 0;
  // Total is text rather than a Decimal, so the figure goes as it was printed on the ticket.
  std::string Total;
  std::string Code;

  bool operator==(const VerifyRequest&) const = default;
};

// Where the API describes itself.
struct Discovery {
  std::string Name;
  std::string Description;
  std::string OpenAPI;
  std::string Docs;
  std::string Health;

  bool operator==(const Discovery&) const = default;
};

// The API's health answer, a single status text.
struct Health {
  std::string Status;

  bool operator==(const Health&) const = default;
};

// The answer to a LoginStartRequest. Its poll_secret key has the same name the CollectRequest
// sends.
struct LoginStart {
  std::string Email;
  std::string ExpiresAt;
  std::string UserCode;
  std::string PollSecret;  // a secret

  bool operator==(const LoginStart&) const = default;
};

// The emisor that a login's signup would make.
struct LoginSignup {
  std::string RUC;
  std::string Name;

  bool operator==(const LoginSignup&) const = default;
};

// What the API tells about a pending login, including a signup when there is one.
struct LoginInfo {
  std::string Email;
  std::string Client;
  std::string Device;
  std::string UserCode;
  std::string ExpiresAt;
  std::optional<LoginSignup> Signup;

  bool operator==(const LoginInfo&) const = default;
};

// A confirmed login: its token, or the emisor its signup made.
struct TokenSecret {
  std::string Token;  // a secret
  std::string SignedUp;

  bool operator==(const TokenSecret&) const = default;
};

// An agent or login token as the API describes it, without its secret. Revoked defaults to false,
// so a decoded token that somehow lacks the key reads as live.
struct Token {
  int64_t ID = 0;
  std::string Email;
  std::string Kind;
  std::string Name;
  std::string RUC;
  std::string MaxRole;
  std::string Environment;
  std::string CreatedAt;
  std::string ExpiresAt;
  std::string LastUsedAt;
  bool Revoked = false;

  bool operator==(const Token&) const = default;
};

// The defaulted == compares the optionals too, so a Tokens with no list differs from one with an
// empty list; the same holds for every optional list in this file.
struct Tokens {
  std::optional<std::vector<Token>> List;

  bool operator==(const Tokens&) const = default;
};

// A member named Token would change the meaning of the name Token inside the struct, so the
// member's type is spelled ::tesk::api::Token. Me and ChatPreview do the same for their members.
struct TokenCreated {
  ::tesk::api::Token Token;
  std::string Secret;  // a secret, given only here

  bool operator==(const TokenCreated&) const = default;
};

// A person's role on one emisor, by its RUC.
struct EmisorRole {
  std::string RUC;
  std::string Role;

  bool operator==(const EmisorRole&) const = default;
};

// Who the token in use belongs to, with that token and the emisores the person holds roles on.
struct Me {
  std::string Email;
  ::tesk::api::Token Token;
  std::optional<std::vector<EmisorRole>> Emisores;

  bool operator==(const Me&) const = default;
};

// One entry in the list of emisores a person can reach.
struct EmisorSummary {
  std::string RUC;
  std::string Name;
  std::string Role;
  std::optional<std::vector<std::string>> Environments;

  bool operator==(const EmisorSummary&) const = default;
};

struct Emisores {
  std::optional<std::vector<EmisorSummary>> List;

  bool operator==(const Emisores&) const = default;
};

// What the API recorded about an emisor's logo: its type, its size in pixels and in bytes, and
// when it was stored.
struct LogoInfo {
  std::string ContentType;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Bytes = 0;
  std::string RecordedAt;

  bool operator==(const LogoInfo&) const = default;
};

// One CAE range, From to To, with how much of it is used and what comes next, as the server counts
// them; nothing here checks that the numbers agree.
struct CAEUsage {
  std::string ID;
  int64_t Type = 0;
  std::string TypeName;
  std::string Series;
  int64_t From = 0;
  int64_t To = 0;
  std::string Expires;
  int64_t Used = 0;
  int64_t Next = 0;
  int64_t Remaining = 0;
  bool Expired = false;

  bool operator==(const CAEUsage&) const = default;
};

// An envelope still waiting for a verdict, with the earliest time to ask again.
struct Awaiting {
  int64_t EnvelopeID = 0;
  int64_t CFECount = 0;
  std::string QueryAfter;

  bool operator==(const Awaiting&) const = default;
};

// The full state of one emisor. Profile and Logo are optional nested records, and the lists use
// the null-or-[] rule.
struct Emisor {
  std::string RUC;
  std::string Role;
  std::string Environment;
  std::optional<std::vector<std::string>> Environments;
  std::optional<IssuerRecord> Profile;
  std::optional<LogoInfo> Logo;
  std::optional<std::vector<CAEUsage>> CAEs;
  int64_t CFEToSend = 0;
  std::optional<std::vector<int64_t>> EnvelopesToSend;
  std::optional<std::vector<Awaiting>> AwaitingVerdicts;

  bool operator==(const Emisor&) const = default;
};

// The result of importing a CAE: the range, and whether it was new.
struct CAEImport {
  CAEUsage CAE;
  bool Added = false;

  bool operator==(const CAEImport&) const = default;
};

// One open alert.
struct Alert {
  int64_t ID = 0;
  std::string Kind;
  std::string Subject;
  std::string Audience;
  std::string Message;
  std::string Notice;
  std::string OpenedAt;
  std::string NotifiedAt;

  bool operator==(const Alert&) const = default;
};

struct Alerts {
  std::optional<std::vector<Alert>> List;

  bool operator==(const Alerts&) const = default;
};

// The certificate now in force, the one it replaced if any, and whether this was only a dry run.
struct CertificateReplacement {
  ::tesk::api::Certificate Certificate;
  std::optional<::tesk::api::Certificate> Previous;
  bool DryRun = false;

  bool operator==(const CertificateReplacement&) const = default;
};

// Why a certificate was refused, with a notice to show.
struct CertificateRejection {
  std::string Reason;
  std::string Notice;

  bool operator==(const CertificateRejection&) const = default;
};

// A person holding a role on an emisor.
struct Member {
  std::string Email;
  std::string Name;
  std::string Role;
  std::string GrantedAt;
  bool Disabled = false;

  bool operator==(const Member&) const = default;
};

struct Members {
  std::optional<std::vector<Member>> List;

  bool operator==(const Members&) const = default;
};

// One complaint about one field of a request.
struct Problem {
  std::string Field;
  std::string Message;

  bool operator==(const Problem&) const = default;
};

struct Problems {
  std::optional<std::vector<Problem>> List;

  bool operator==(const Problems&) const = default;
};

// A listing of CFEs together with the filters it was made with.
struct CFEs {
  std::string Date;
  std::string Receptor;
  std::string From;
  std::string To;
  std::string ReceptorName;
  std::vector<::tesk::api::Receptor> Receptors;
  std::optional<std::vector<CFE>> List;

  bool operator==(const CFEs&) const = default;
};

struct Reasons {
  std::optional<std::vector<Reason>> List;

  bool operator==(const Reasons&) const = default;
};

// A sale the chat proposes, named by Key, with its preview.
struct ChatPreview {
  std::string Key;
  SaleRecord Sale;
  ::tesk::api::Preview Preview;

  bool operator==(const ChatPreview&) const = default;
};

struct ChatFeedback {
  int64_t ID = 0;
  int64_t MessageID = 0;
  std::string Comment;
  std::string GivenAt;
  bool DryRun = false;

  bool operator==(const ChatFeedback&) const = default;
};

// Previews is a plain vector and Feedback an optional record, both marked kOmit in Fields.
struct ChatMessage {
  int64_t ID = 0;
  std::string From;
  std::string Text;
  std::string SentAt;
  std::vector<ChatPreview> Previews;
  std::optional<ChatFeedback> Feedback;

  bool operator==(const ChatMessage&) const = default;
};

// More tells whether older messages remain beyond this page.
struct ChatMessages {
  std::optional<std::vector<ChatMessage>> Messages;
  bool More = false;

  bool operator==(const ChatMessages&) const = default;
};

struct ChatDeletion {
  int64_t Deleted = 0;
  bool DryRun = false;

  bool operator==(const ChatDeletion&) const = default;
};

// Electronic is optional<bool>, so the record keeps three states: true, false and not known.
struct SignupStarted {
  std::string Email;
  std::string RUC;
  std::string Name;
  std::optional<bool> Electronic;  // true, false or not known
  std::string ExpiresAt;
  bool DryRun = false;

  bool operator==(const SignupStarted&) const = default;
};

struct CardSession {
  std::string CheckoutToken;

  bool operator==(const CardSession&) const = default;
};

// The card now on file, and the previous one if any, both as billingrun::CardInfo.
struct SavedCard {
  billingrun::CardInfo Card;
  std::optional<billingrun::CardInfo> Previous;
  bool DryRun = false;

  bool operator==(const SavedCard&) const = default;
};

struct BillingNotified {
  bool Settled = false;
  std::string Status;

  bool operator==(const BillingNotified&) const = default;
};

// The emisor that a VerifyRequest matched.
struct VerifiedEmisor {
  std::string RUC;
  std::string Name;
  std::string Environment;
  std::optional<std::vector<std::string>> Environments;

  bool operator==(const VerifiedEmisor&) const = default;
};

// All three keys are always written, in this order.
template <class V, class R>
  requires base::record::RecordOf<R, LoginStartRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("email", r.Email, kAlways);
  v("client", r.Client, kAlways);
  v("device", r.Device, kAlways);
}

// The single key, always written.
template <class V, class R>
  requires base::record::RecordOf<R, LinkRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("link_secret", r.LinkSecret, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, CollectRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("poll_secret", r.PollSecret, kAlways);
}

// Name and environment are kAlways, while ruc, role and expires are kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, TokenRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("name", r.Name, kAlways);
  v("ruc", r.RUC, kOmit);
  v("environment", r.Environment, kAlways);
  v("role", r.Role, kOmit);
  v("expires", r.Expires, kOmit);
}

// The role is kAlways and the name is kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, GrantRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("role", r.Role, kAlways);
  v("name", r.Name, kOmit);
}

// The file and its PIN travel together in one object, both kAlways.
template <class V, class R>
  requires base::record::RecordOf<R, CertificateRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("pkcs12", r.PKCS12, kAlways);
  v("password", r.Password, kAlways);
}

// The sale is nested through SaleRecord's own Fields under "sale". The key and ui_value are kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, IssueRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("key", r.Key, kOmit);
  v("sale", r.Sale, kAlways);
  v("ui_value", r.UIValue, kOmit);
}

// Both keys are kOmit, and the sale is an optional record.
template <class V, class R>
  requires base::record::RecordOf<R, PreviewRequest>
void Fields(V& v, R& r) {
  using base::record::kOmit;
  v("sale", r.Sale, kOmit);
  v("ui_value", r.UIValue, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, MailRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("to", r.To, kAlways);
}

// The same three keys serve wherever a CFEName is nested, as under "collection" below.
template <class V, class R>
  requires base::record::RecordOf<R, CFEName>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("type", r.Type, kAlways);
  v("series", r.Series, kAlways);
  v("number", r.Number, kAlways);
}

// The CFEName is nested under "collection". The amount is kAlways and the rate kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, ApplicationRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("collection", r.Collection, kAlways);
  v("amount", r.Amount, kAlways);
  v("rate", r.Rate, kOmit);
}

// The answer is kAlways and the plain reasons vector is kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, AnswerRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("answer", r.Answer, kAlways);
  v("reasons", r.Reasons, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, ChatMessageRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("text", r.Text, kAlways);
}

// The only key, comment, is kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, ChatFeedbackRequest>
void Fields(V& v, R& r) {
  using base::record::kOmit;
  v("comment", r.Comment, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, SignupRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("email", r.Email, kAlways);
  v("ruc", r.RUC, kAlways);
}

// All five card fields of the gateway's form are kAlways.
template <class V, class R>
  requires base::record::RecordOf<R, CardRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("token", r.Token, kAlways);
  v("first_name", r.FirstName, kAlways);
  v("last_name", r.LastName, kAlways);
  v("document", r.Document, kAlways);
  v("email", r.Email, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, BillingNotification>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("payment_id", r.PaymentID, kAlways);
}

// All five printed values are kAlways, with type and number as integers.
template <class V, class R>
  requires base::record::RecordOf<R, VerifyRequest>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("type", r.Type, kAlways);
  v("series", r.Series, kAlways);
  v("number", r.Number, kAlways);
  v("total", r.Total, kAlways);
  v("code", r.Code, kAlways);
}

// All five keys are kAlways; openapi is the JSON spelling of OpenAPI.
template <class V, class R>
  requires base::record::RecordOf<R, Discovery>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("name", r.Name, kAlways);
  v("description", r.Description, kAlways);
  v("openapi", r.OpenAPI, kAlways);
  v("docs", r.Docs, kAlways);
  v("health", r.Health, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Health>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("status", r.Status, kAlways);
}

// Email and expires_at are kAlways, while the user code and the poll secret are kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, LoginStart>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("email", r.Email, kAlways);
  v("expires_at", r.ExpiresAt, kAlways);
  v("user_code", r.UserCode, kOmit);
  v("poll_secret", r.PollSecret, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, LoginSignup>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("ruc", r.RUC, kAlways);
  v("name", r.Name, kAlways);
}

// The optional LoginSignup is nested under "signup" as kOmit; the other keys are kAlways except
// user_code.
template <class V, class R>
  requires base::record::RecordOf<R, LoginInfo>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("email", r.Email, kAlways);
  v("client", r.Client, kAlways);
  v("device", r.Device, kAlways);
  v("user_code", r.UserCode, kOmit);
  v("expires_at", r.ExpiresAt, kAlways);
  v("signup", r.Signup, kOmit);
}

// Both keys are kOmit, since a confirmed login yields either a token or the emisor its signup
// made.
template <class V, class R>
  requires base::record::RecordOf<R, TokenSecret>
void Fields(V& v, R& r) {
  using base::record::kOmit;
  v("token", r.Token, kOmit);
  v("signed_up", r.SignedUp, kOmit);
}

// The id, email, kind, name, created_at and revoked keys are kAlways. The binding keys ruc,
// max_role and environment, and the times expires_at and last_used_at, are kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, Token>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("id", r.ID, kAlways);
  v("email", r.Email, kAlways);
  v("kind", r.Kind, kAlways);
  v("name", r.Name, kAlways);
  v("ruc", r.RUC, kOmit);
  v("max_role", r.MaxRole, kOmit);
  v("environment", r.Environment, kOmit);
  v("created_at", r.CreatedAt, kAlways);
  v("expires_at", r.ExpiresAt, kOmit);
  v("last_used_at", r.LastUsedAt, kOmit);
  v("revoked", r.Revoked, kAlways);
}

// The member List is written under the key "tokens". As an optional list that is always written,
// it appears as null when absent and [] when empty. The same holds for "emisores", "alerts",
// "members", "problems", "reasons" and "cfes" below.
template <class V, class R>
  requires base::record::RecordOf<R, Tokens>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("tokens", r.List, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, TokenCreated>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  // The token record is nested whole under "token", with its one-time secret beside it.
  v("token", r.Token, kAlways);
  v("secret", r.Secret, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, EmisorRole>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("ruc", r.RUC, kAlways);
  v("role", r.Role, kAlways);
}

// The nested Token record goes under "token", and the optional emisores list is always written.
template <class V, class R>
  requires base::record::RecordOf<R, Me>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("email", r.Email, kAlways);
  v("token", r.Token, kAlways);
  v("emisores", r.Emisores, kAlways);
}

// The name is kOmit. The environments list is always written and obeys the null-or-[] rule.
template <class V, class R>
  requires base::record::RecordOf<R, EmisorSummary>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("ruc", r.RUC, kAlways);
  v("name", r.Name, kOmit);
  v("role", r.Role, kAlways);
  v("environments", r.Environments, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Emisores>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("emisores", r.List, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, LogoInfo>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("content_type", r.ContentType, kAlways);
  v("width", r.Width, kAlways);
  v("height", r.Height, kAlways);
  v("bytes", r.Bytes, kAlways);
  v("recorded_at", r.RecordedAt, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, CAEUsage>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("id", r.ID, kAlways);
  v("type", r.Type, kAlways);
  v("type_name", r.TypeName, kAlways);
  v("series", r.Series, kAlways);
  v("from", r.From, kAlways);
  v("to", r.To, kAlways);
  v("expires", r.Expires, kAlways);
  v("used", r.Used, kAlways);
  v("next", r.Next, kAlways);
  v("remaining", r.Remaining, kAlways);
  v("expired", r.Expired, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Awaiting>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("envelope_id", r.EnvelopeID, kAlways);
  v("cfe_count", r.CFECount, kAlways);
  v("query_after", r.QueryAfter, kOmit);
}

// Every list (environments, caes, envelopes_to_send, awaiting_verdicts) is kAlways and so is
// written as null or []. Profile and logo are kOmit optional records.
template <class V, class R>
  requires base::record::RecordOf<R, Emisor>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("ruc", r.RUC, kAlways);
  v("role", r.Role, kAlways);
  v("environment", r.Environment, kOmit);
  v("environments", r.Environments, kAlways);
  v("profile", r.Profile, kOmit);
  v("logo", r.Logo, kOmit);
  v("caes", r.CAEs, kAlways);
  v("cfe_to_send", r.CFEToSend, kAlways);
  v("envelopes_to_send", r.EnvelopesToSend, kAlways);
  v("awaiting_verdicts", r.AwaitingVerdicts, kAlways);
}

// The CAEUsage record is nested under "cae".
template <class V, class R>
  requires base::record::RecordOf<R, CAEImport>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("cae", r.CAE, kAlways);
  v("added", r.Added, kAlways);
}

// Only notified_at is kOmit, for an alert that may not have been sent yet.
template <class V, class R>
  requires base::record::RecordOf<R, Alert>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("id", r.ID, kAlways);
  v("kind", r.Kind, kAlways);
  v("subject", r.Subject, kAlways);
  v("audience", r.Audience, kAlways);
  v("message", r.Message, kAlways);
  v("notice", r.Notice, kAlways);
  v("opened_at", r.OpenedAt, kAlways);
  v("notified_at", r.NotifiedAt, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, Alerts>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("alerts", r.List, kAlways);
}

// The certificate and dry_run are always written, and the optional previous certificate is kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, CertificateReplacement>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("certificate", r.Certificate, kAlways);
  v("previous", r.Previous, kOmit);
  v("dry_run", r.DryRun, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, CertificateRejection>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("reason", r.Reason, kAlways);
  v("notice", r.Notice, kAlways);
}

// The name is kOmit, and the other four keys are kAlways.
template <class V, class R>
  requires base::record::RecordOf<R, Member>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("email", r.Email, kAlways);
  v("name", r.Name, kOmit);
  v("role", r.Role, kAlways);
  v("granted_at", r.GrantedAt, kAlways);
  v("disabled", r.Disabled, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Members>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("members", r.List, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Problem>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("field", r.Field, kAlways);
  v("message", r.Message, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Problems>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("problems", r.List, kAlways);
}

// The filter keys and the plain receptors vector are kOmit. Only the optional "cfes" list is
// kAlways.
template <class V, class R>
  requires base::record::RecordOf<R, CFEs>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("date", r.Date, kOmit);
  v("receptor", r.Receptor, kOmit);
  v("from", r.From, kOmit);
  v("to", r.To, kOmit);
  v("receptor_name", r.ReceptorName, kOmit);
  v("receptors", r.Receptors, kOmit);
  v("cfes", r.List, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Reasons>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("reasons", r.List, kAlways);
}

// The key, the nested SaleRecord and the Preview are all kAlways.
template <class V, class R>
  requires base::record::RecordOf<R, ChatPreview>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("key", r.Key, kAlways);
  v("sale", r.Sale, kAlways);
  v("preview", r.Preview, kAlways);
}

// The comment and dry_run are kOmit; the ids and given_at are kAlways.
template <class V, class R>
  requires base::record::RecordOf<R, ChatFeedback>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("id", r.ID, kAlways);
  v("message_id", r.MessageID, kAlways);
  v("comment", r.Comment, kOmit);
  v("given_at", r.GivenAt, kAlways);
  v("dry_run", r.DryRun, kOmit);
}

// The previews vector and the optional feedback are kOmit, while the message's own four keys are
// kAlways.
template <class V, class R>
  requires base::record::RecordOf<R, ChatMessage>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("id", r.ID, kAlways);
  v("from", r.From, kAlways);
  v("text", r.Text, kAlways);
  v("sent_at", r.SentAt, kAlways);
  v("previews", r.Previews, kOmit);
  v("feedback", r.Feedback, kOmit);
}

// The optional messages list is always written, together with the more flag.
template <class V, class R>
  requires base::record::RecordOf<R, ChatMessages>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("messages", r.Messages, kAlways);
  v("more", r.More, kAlways);
}

// The count is kAlways and dry_run is kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, ChatDeletion>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("deleted", r.Deleted, kAlways);
  v("dry_run", r.DryRun, kOmit);
}

// The optional<bool> electronic key is kOmit, as is dry_run.
template <class V, class R>
  requires base::record::RecordOf<R, SignupStarted>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("email", r.Email, kAlways);
  v("ruc", r.RUC, kAlways);
  v("name", r.Name, kAlways);
  v("electronic", r.Electronic, kOmit);
  v("expires_at", r.ExpiresAt, kAlways);
  v("dry_run", r.DryRun, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, CardSession>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("checkout_token", r.CheckoutToken, kAlways);
}

// The card is nested as billingrun::CardInfo; previous and dry_run are kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, SavedCard>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("card", r.Card, kAlways);
  v("previous", r.Previous, kOmit);
  v("dry_run", r.DryRun, kOmit);
}

// Settled is kAlways and the status text is kOmit.
template <class V, class R>
  requires base::record::RecordOf<R, BillingNotified>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("settled", r.Settled, kAlways);
  v("status", r.Status, kOmit);
}

// Environment is kOmit, while the environments list is always written, as null or [].
template <class V, class R>
  requires base::record::RecordOf<R, VerifiedEmisor>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("ruc", r.RUC, kAlways);
  v("name", r.Name, kAlways);
  v("environment", r.Environment, kOmit);
  v("environments", r.Environments, kAlways);
}

}  // namespace tesk::api
