// The signup funnel: how many of the service's new clients took each step
// of their journey over a span of Montevideo days (the visitors' chat, the
// signups asked for, confirmed and closed, and of the emisores that came by
// a signup the first certificate, card, ledger, CFE in production and paid
// charge), and what each signup open at the moment of measuring waits for.
// Measure reads the chat, master, operations and billing databases (one at
// a time, each through its own opener) and the certificates and ledgers
// directories, and writes nothing; Assess, the span helpers and the digest's
// Spanish section are pure. The `funnel` command and the operators' daily
// digest call it. Safe on any thread; a call keeps nothing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/record.hpp"
#include "internal/base/time.hpp"

namespace tesk::funnel {

// The paths Measure reads; an empty one is a source not given.
struct Sources {
  std::string Accounts;  // the master database
  std::string Chat;      // the chat database
  std::string Billing;   // the billing database
  std::string Ledgers;   // the directory of the emisores' ledgers
  std::string Certs;     // the directory of the emisores' certificates
  std::string Ops;       // the operations database
};

// The visitors' chat in the span.
struct VisitorChat {
  int64_t Conversations = 0;
  int64_t Messages = 0;
  int64_t SignUps = 0;  // conversations in which the chat offered the signup
};

// A signup of the master database. Unset instants are the zero instant.
struct Signup {
  int64_t ID = 0;
  std::string RUC;
  std::string Name;
  base::Time StartedAt;
  base::Time ConfirmedAt;  // zero when not confirmed
  base::Time ClosedAt;     // zero while open
  std::string Outcome;     // "done" or "discarded" once closed
  bool Pending = false;    // unconfirmed and not yet expired when measured
};

// A signup request recorded as an operations event.
struct Request {
  int64_t SignupID = 0;
  base::Time At;  // when the event was opened
};

// An emisor that came by a confirmed signup; a zero instant is a step never
// taken.
struct Emisor {
  std::string RUC;
  base::Time FirstCertificate;
  bool HasCertificate = false;  // a certificate is on file now
  base::Time FirstCard;
  bool HasCard = false;  // a card is in force now
  base::Time FirstLedger;
  base::Time FirstInvoice;  // the first CFE signed in production
  base::Time FirstCharge;
};

// What Measure gathers and Assess counts.
struct Facts {
  VisitorChat Visitors;
  std::vector<Signup> Signups;    // every signup, by id
  std::vector<Request> Requests;  // in the events' order
  std::vector<Emisor> Emisores;   // each RUC once, in the order the signups first name it
  std::vector<std::string> Notes; // what was left uncounted, in English
};

// The counts of the span.
struct Steps {
  int64_t VisitorConversations = 0;
  int64_t VisitorMessages = 0;
  int64_t VisitorSignUps = 0;
  int64_t SignupsRequested = 0;
  int64_t SignupsConfirmed = 0;
  int64_t Certificates = 0;
  int64_t Cards = 0;
  int64_t Ledgers = 0;
  int64_t SignupsDone = 0;
  int64_t FirstInvoices = 0;
  int64_t FirstCharges = 0;
  int64_t SignupsDiscarded = 0;
};

// The signups open when measured, by the stage they wait at.
struct Waiting {
  int64_t Confirmation = 0;
  int64_t Certificate = 0;
  int64_t Card = 0;
  int64_t Ledger = 0;
  int64_t Close = 0;
};

// A signup open when measured.
struct OpenSignup {
  int64_t ID = 0;
  std::string RUC;
  std::string Name;
  std::string WaitingFor;  // "confirmation", "certificate", "card", "ledger" or "close"
  std::string Since;       // its start, RFC 3339 with Montevideo's offset
};

// The funnel of a span. Its JSON form (base::record::Encode) has the keys
// "since", "until", "steps", "waiting", "open" and "notes", the two lists []
// when empty.
struct Report {
  std::string Since;  // the span's first day, AAAA-MM-DD
  std::string Until;  // its last day, included
  funnel::Steps Steps;
  funnel::Waiting Waiting;
  std::vector<OpenSignup> Open;    // by id
  std::vector<std::string> Notes;  // Measure's notes
};

// The JSON forms' field lists.
template <class V, class R>
  requires base::record::RecordOf<R, Steps>
void Fields(V& v, R& r) {
  v("visitor_conversations", r.VisitorConversations, base::record::kAlways);
  v("visitor_messages", r.VisitorMessages, base::record::kAlways);
  v("visitor_sign_ups", r.VisitorSignUps, base::record::kAlways);
  v("signups_requested", r.SignupsRequested, base::record::kAlways);
  v("signups_confirmed", r.SignupsConfirmed, base::record::kAlways);
  v("certificates", r.Certificates, base::record::kAlways);
  v("cards", r.Cards, base::record::kAlways);
  v("ledgers", r.Ledgers, base::record::kAlways);
  v("signups_done", r.SignupsDone, base::record::kAlways);
  v("first_invoices", r.FirstInvoices, base::record::kAlways);
  v("first_charges", r.FirstCharges, base::record::kAlways);
  v("signups_discarded", r.SignupsDiscarded, base::record::kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Waiting>
void Fields(V& v, R& r) {
  v("confirmation", r.Confirmation, base::record::kAlways);
  v("certificate", r.Certificate, base::record::kAlways);
  v("card", r.Card, base::record::kAlways);
  v("ledger", r.Ledger, base::record::kAlways);
  v("close", r.Close, base::record::kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, OpenSignup>
void Fields(V& v, R& r) {
  v("id", r.ID, base::record::kAlways);
  v("ruc", r.RUC, base::record::kAlways);
  v("name", r.Name, base::record::kAlways);
  v("waiting_for", r.WaitingFor, base::record::kAlways);
  v("since", r.Since, base::record::kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Report>
void Fields(V& v, R& r) {
  v("since", r.Since, base::record::kAlways);
  v("until", r.Until, base::record::kAlways);
  v("steps", r.Steps, base::record::kAlways);
  v("waiting", r.Waiting, base::record::kAlways);
  v("open", r.Open, base::record::kList);
  v("notes", r.Notes, base::record::kList);
}

// A span of Montevideo days: from the first day's midnight (included) to
// the midnight after the last day (excluded).
struct Span {
  base::Time From;
  base::Time To;
};

// The span of the days `first` to `last`, both AAAA-MM-DD and included.
// Refused: a text that is not a real date ("the days must be AAAA-MM-DD,
// such as 2026-11-08: got %q and %q"), a last day before the first ("the
// span starts on %s, after it ends on %s").
base::Result<Span> Days(std::string_view first, std::string_view last);

// The first and last day, AAAA-MM-DD, of the `n` days (n ≥ 1) that end on
// the Montevideo day of `now`, that day included.
std::pair<std::string, std::string> LastDays(base::Time now, int n);

// The Montevideo day before that of `now`, AAAA-MM-DD.
std::string Yesterday(base::Time now);

// The funnel of [from, to) as the sources stand at `now`. A source not
// given or not there counts zero, with a note; any other failure to open or
// read one ends the measure with the source's error ("the chat's database:
// %w", "the certificate of %s: %w", "the %s ledger of %s: %w", ...).
// Nothing is written, beyond what an opener does to bring an older file to
// its schema.
base::Result<Report> Measure(const base::Context& ctx, const Sources& sources, base::Time from, base::Time to,
                             base::Time now);

// The report of `facts` over [from, to): the step counts bounded by the
// span, the waiting counts and open signups as the facts stand. Pure.
Report Assess(const Facts& facts, base::Time from, base::Time to);

// Whether any of the twelve step counts is not zero.
bool Moved(const Report& r);

// The funnel's section of the operators' daily digest, in Spanish.
std::string DigestSection(const Report& r);

}  // namespace tesk::funnel
