// The ledger: one SQLite file holding everything recorded for one emisor in
// one of DGI's two environments, for the file's whole life. This header has
// the handle every ledger operation works on, how ledger files are named,
// found, created, opened (and migrated), copied and closed, and the named
// errors of those operations. A Ledger holds one connection and is used from
// one thread at a time; the package starts no threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/duties/duties.hpp"
#include "internal/duties/exchange.hpp"
#include "internal/ledger/alerts.hpp"
#include "internal/ledger/applications.hpp"
#include "internal/ledger/deliveries.hpp"
#include "internal/ledger/envelopes.hpp"
#include "internal/ledger/issue.hpp"
#include "internal/ledger/issued.hpp"
#include "internal/ledger/items.hpp"
#include "internal/ledger/logo.hpp"
#include "internal/ledger/monthly_mail.hpp"
#include "internal/ledger/note_references.hpp"
#include "internal/ledger/outbound_state.hpp"
#include "internal/ledger/outbox.hpp"
#include "internal/ledger/profile.hpp"
#include "internal/ledger/rates.hpp"
#include "internal/ledger/received.hpp"
#include "internal/ledger/receptors.hpp"
#include "internal/ledger/reports.hpp"
#include "internal/ledger/sale.hpp"
#include "internal/printout/printout.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sys/files.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

inline constexpr base::Sentinel ErrNotFound{"no ledger at this path"};
inline constexpr base::Sentinel ErrExists{"a ledger already exists at this path"};
inline constexpr base::Sentinel ErrEnvironmentMismatch{
    "the ledger's file name says another DGI environment than the one it belongs to"};
inline constexpr base::Sentinel ErrNoDGIEnvironment{"the ledger records no DGI environment"};
inline constexpr base::Sentinel ErrUnnamedEnvironment{"a ledger is named without its DGI environment"};
// A ledger opened read-only is of an older schema version than this
// program's: the next run that opens it for writing brings it up to date.
inline constexpr base::Sentinel ErrOlderVersion{"a ledger of an older version"};
// A RUC given to name a ledger file is not twelve digits with a right check
// digit. A RUC can come from outside (a received sobre names one), so it is
// checked before it becomes part of a path.
inline constexpr base::Sentinel ErrInvalidRUC{"not a RUC"};

// One ledger found in a directory.
struct Located {
  std::string RUC;
  std::string Environment;
  std::string Path;  // the directory joined with the file name
};

// Why a ledger's name in a directory holds no ledger's file: a FIFO, a
// device or a socket stands there, or a symbolic link that loops, leads to
// nothing or to what this user may not reach.
inline constexpr base::Sentinel ErrNoLedgerFile{"not a ledger's file"};

// Why a ledger's name in a directory is left out though a ledger's file
// may stand there: that file has more than one name (a hard link, as
// `cp -al` makes), and no command opens a database under two names, as
// SQLite keeps the files beside it by name.
inline constexpr base::Sentinel ErrLinkedLedger{"one file under several names"};

// A ledger's name in a directory that List leaves out, and why: the
// ErrNoLedgerFile that says what stands there, or the error of looking at it.
struct OddName {
  std::string RUC;
  std::string Environment;
  std::string Path;
  base::Error Error;
};

// What List finds in a directory.
struct Listing {
  std::vector<Located> Ledgers;  // by RUC, an emisor's testing ledger first
  std::vector<OddName> LeftOut;  // by path
};

// The handle of one open ledger. Move-only; closing is Close's job, or the
// destructor's when Close was not called. DryRun gives a twin over the same
// connection whose writes run and are rolled back; the twin must not
// outlive the handle it came from and is not closed by itself.
class Ledger {
 public:
  Ledger(Ledger&&) noexcept = default;
  Ledger& operator=(Ledger&&) noexcept = default;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  ~Ledger() = default;

  // Closes the connection (the twins' too). Does nothing on a twin.
  base::Status Close() { return h_.Close(); }

  Ledger DryRun() const;
  bool IsDryRun() const { return h_.dry_run(); }

  // The environment recorded in the ledger, or ErrNoDGIEnvironment.
  base::Result<std::string> DGIEnvironment(const base::Context& ctx) const;
  // When the environment was recorded: the ledger's creation.
  base::Result<base::Time> CreatedAt(const base::Context& ctx) const;

  // Writes a consistent, compacted copy of the ledger to `path`, a new
  // owner-only file put there only when whole and flushed, as
  // sys::NewFile puts one; an existing file there is left as it was and
  // refused (ErrExist). On failure nothing is left at `path` nor beside it.
  base::Status CopyTo(const base::Context& ctx, const std::string& path, sys::Env& env = sys::DefaultEnv()) const;

  // ---- the profile, CAEs and numbering (profile.hpp) ----

  // Records `issuer` as the new version of the profile, at `now`. Refused:
  // a profile listing CAEs; one that CheckIssuer refuses (its
  // ValidationError); another RUC than the profile in force's
  // (ErrOtherEmisor); a reports_since after the first day with CFE signed
  // or numbers annulled on record, which would leave that day out of DGI's
  // reports (a ValidationError on "reports_since" naming the day); one whose
  // identification does not fit beside the logo in force (a ValidationError
  // on "appearance").
  base::Status SetProfile(const base::Context& ctx, const cfe::Issuer& issuer, base::Time now) const;
  // The profile in force with its CAEs, or ErrNoProfile.
  base::Result<cfe::Issuer> Profile(const base::Context& ctx) const;
  // Records the CAE of DGI's CAE file `document`, which must be granted to
  // the profile's RUC. Gives whether it was added: the same CAE again adds
  // nothing and is no error (in a dry run, whether it would have been
  // added). `read`, when given, receives the CAE the file holds as soon as
  // it is read, also when recording it fails. A file that cannot be used
  // wraps ErrUnusableCAE and the reason.
  base::Result<bool> ImportCAE(const base::Context& ctx, std::string_view document, base::Time now,
                               cfe::CAE* read = nullptr) const;
  // Records a CAE typed in by hand (checked by CheckCAE); added as ImportCAE.
  base::Result<bool> AddCAE(const base::Context& ctx, const cfe::CAE& cae, base::Time now) const;
  // The use of every CAE of the profile, in the profile's order; "today" is
  // the Montevideo date of `now`.
  base::Result<std::vector<duties::CAEUsage>> Numbering(const base::Context& ctx, base::Time now) const;
  // The CAE of the profile, in its order, that expired before the
  // Montevideo date of `now` and still have numbers left: those Numbering
  // finds Expired with Remaining, without counting the numbers used.
  base::Result<std::vector<cfe::CAE>> ExpiredUnused(const base::Context& ctx, base::Time now) const;
  // Annuls the numbers CAE `id` will never use, from the one after the
  // highest used or annulled to its end, on `date` (AAAA-MM-DD) with
  // `reason`; on the profile's reports_since instead when that is later,
  // since DGI gets no report of an earlier day. The Annulment's On is the
  // day used. The CAE must have expired before that day unless `in_force`.
  base::Result<Annulment> AnnulUnused(const base::Context& ctx, std::string_view id, std::string_view date,
                                      std::string_view reason, bool in_force, base::Time now) const;

  // ---- the logo and print settings (logo.hpp) ----

  // Records `image` as the logo in force, once ReadLogo accepts it and, when
  // a profile is set, the profile's identification fits beside it
  // (printout's ErrHeaderFull otherwise).
  base::Result<Logo> SetLogo(const base::Context& ctx, std::string_view image, base::Time now) const;
  // Records that the emisor has no logo from `now` on.
  base::Status RemoveLogo(const base::Context& ctx, base::Time now) const;
  // The print settings of the profile in force and the logo in force.
  base::Result<printout::Settings> PrintSettings(const base::Context& ctx) const;

  // ---- issuing, drafts and previews (issue.hpp, sale.hpp) ----

  // Issues `request`'s sale as the next CFE of its type, signed, in one
  // write; nothing is recorded when it fails. Under a key already used the
  // CFE issued before is given back (Replayed) when the sale is the same,
  // ErrKeyReused otherwise. A sale of no type this system issues is
  // refused with cfe's ValidationError before a CAE is looked for. Also
  // ErrSaleNumbered, ErrNoProfile, ErrBeforeReports, ErrNoNumbers, cfe's
  // ValidationError, the errors of pricing and signing.
  base::Result<Issued> Issue(const base::Context& ctx, const IssueRequest& request) const;
  // What the sale would become if issued now, unsigned; records nothing.
  // Without a CAE in force: the placeholder CAE, series "A", number 1.
  base::Result<::tesk::ledger::Draft> Draft(const base::Context& ctx, const PreviewRequest& request) const;
  // The draft printed as a preview ("VISTA PREVIA - SIN VALOR").
  base::Result<printout::Printed> Preview(const base::Context& ctx, const PreviewRequest& request) const;

  // ---- the issued CFE (issued.hpp) ----

  // The CFE of `type`, `series` and `number` with its XML; ErrNoSuchCFE
  // naming it ("no such CFE on record: e-Factura A-12").
  base::Result<Issued> CFE(const base::Context& ctx, cfe::Type type, std::string_view series, int64_t number) const;
  // The CFE issued under `key` with its XML; ErrNoSuchCFE naming the key.
  base::Result<Issued> CFEByKey(const base::Context& ctx, std::string_view key) const;
  // The CFE signed on `date` (their Montevideo signing day, the day of one
  // daily report), by id, without XML.
  base::Result<std::vector<Listed>> SignedOn(const base::Context& ctx, std::string_view date) const;
  // The same, each CFE handed to `each` as it is read and none kept.
  base::Status SignedOn(const base::Context& ctx, std::string_view date, const ListedFn& each) const;
  // The CFE DGI must still receive in a sobre, by id, with XML.
  base::Result<std::vector<Issued>> Unsent(const base::Context& ctx) const;
  // The CFE DGI accepted that were never considered for a sobre to their
  // receptor, by id, without XML but with its size and the receptor's RUC:
  // those after the CFE of row id `after`, at most `limit` of them (all for
  // a negative limit).
  base::Result<std::vector<OutboundCandidate>> OutboundCandidates(const base::Context& ctx, int64_t after = 0,
                                                                  int64_t limit = -1) const;
  // The CFE of `type` signed on `date` that DGI received and did not
  // reject, by id, without XML.
  base::Result<std::vector<Issued>> Received(const base::Context& ctx, cfe::Type type, std::string_view date) const;
  // The counts by state of each type with CFE signed on `date`, in type
  // order; empty for a day without CFE.
  base::Result<std::vector<Tally>> Tallies(const base::Context& ctx, std::string_view date) const;
  // The last day before `date` on which a CFE was signed, AAAA-MM-DD; empty
  // when there is none.
  base::Result<std::string> LastSigningDayBefore(const base::Context& ctx, std::string_view date) const;
  // The ledger's first CFE (without XML) and how many it holds.
  base::Result<FirstCFE> FirstIssued(const base::Context& ctx) const;
  // The status of DGI's verdict on CFE `cfe_id`; empty when there is none.
  base::Result<std::string> VerdictOf(const base::Context& ctx, int64_t cfe_id) const;
  // The reasons of DGI's verdict on CFE `cfe_id`; empty when there is none.
  base::Result<std::vector<Rejection>> VerdictReasons(const base::Context& ctx, int64_t cfe_id) const;

  // ---- deliveries (deliveries.hpp) ----

  // Requests a delivery of the CFE to `address` (which must be a mail
  // address: a ValidationError on "to" otherwise). ErrNoSuchCFE or
  // ErrRejectedCFE, wrapped with the CFE, when it is not on record or DGI
  // rejected it.
  base::Status RequestDelivery(const base::Context& ctx, cfe::Type cfeType, std::string_view series, int64_t number,
                               std::string_view address, std::string_view requestedBy, base::Time now) const;
  // The deliveries to mail now, by id: waiting, their last try that failed
  // (counted or not) at least `retryAfter` ago, and of a CFE DGI need not receive in a sobre or that
  // it received without rejecting it.
  base::Result<std::vector<Delivery>> DueDeliveries(const base::Context& ctx, base::Time now,
                                                    base::Duration retryAfter) const;
  // The deliveries still to mail whose CFE DGI must receive in a sobre and
  // has given no verdict on yet, by id, their CFE without XML: they become
  // due once DGI accepts the CFE.
  base::Result<std::vector<Delivery>> DeliveriesAwaitingVerdict(const base::Context& ctx) const;
  // Withholds waiting delivery `id` for `reason` and makes a test copy to
  // each address of `insteadTo` (all checked first), in order; "delivery %d
  // is not waiting to be sent" (ErrDeliveryNotWaiting) when it is no longer
  // waiting.
  base::Result<std::vector<Delivery>> WithholdDelivery(const base::Context& ctx, int64_t id, base::Time now,
                                                       std::string_view reason,
                                                       const std::vector<std::string>& insteadTo) const;
  // Records an attempt of waiting delivery `id`: sent with `messageID` when
  // `failure` is empty, else counted; the 4th failure gives it up, records
  // delivery_failed under "deliver" and gives true. A delivery no longer
  // waiting (sent, given up or withheld, by another run too) is left as it
  // is: "delivery %d is not waiting to be sent" (ErrDeliveryNotWaiting).
  // A mail sent under `mark` (MarkDeliveryLeaving) keeps the last failure
  // and try of before the mark.
  base::Result<bool> RecordDelivery(const base::Context& ctx, int64_t id, base::Time now, std::string_view messageID,
                                    std::string_view failure, const DeliveryMark* mark = nullptr) const;
  // Gives waiting delivery `id` up at `now` without trying it, because mail
  // cannot carry its address (`why`, an error of cfe::MailAddress: an
  // address stored before the rule refused it), with its delivery_failed
  // alert saying why and what mends it, in one write.
  // ErrDeliveryNotWaiting as RecordDelivery.
  base::Status GiveUpUnmailable(const base::Context& ctx, int64_t id, const base::Error& why, base::Time now) const;
  // Records that waiting delivery `id` was tried at `now` and failed for
  // `failure`, which is not its own (its mail may have gone, when
  // `mayHaveGone`, which its state then tells, or the mail service holds
  // its recipient): no attempt is counted, and it waits its retry time
  // from `now`. ErrDeliveryNotWaiting as RecordDelivery.
  base::Status RecordDeliveryTried(const base::Context& ctx, int64_t id, base::Time now, std::string_view failure,
                                   bool mayHaveGone = false) const;
  // Marks waiting delivery `id` as leaving, before its mail is handed
  // over: tried at `now` with a try that may have gone (the state
  // RecordDeliveryTried leaves with `mayHaveGone`, failure kLeavingFailure),
  // so that a run ended before the answer is recorded leaves the mail held
  // for its retry time, never sent twice. Gives what the row held, for
  // UnmarkDelivery and RecordDelivery. ErrDeliveryNotWaiting as
  // RecordDelivery.
  base::Result<DeliveryMark> MarkDeliveryLeaving(const base::Context& ctx, int64_t id, base::Time now) const;
  // Takes the mark of `mark` away, its mail having never left: the row
  // holds again what it held before. A row recorded since is left as it is.
  base::Status UnmarkDelivery(const base::Context& ctx, const DeliveryMark& mark) const;
  // The waiting deliveries held for their retry time at `now` (tried less
  // than `retryAfter` before it), of a CFE that may be mailed, by id.
  base::Result<std::vector<HeldDelivery>> DeliveriesHeld(const base::Context& ctx, base::Time now,
                                                         base::Duration retryAfter) const;
  // The deliveries of CFE `cfeID` with their status, by id.
  base::Result<std::vector<DeliveryState>> DeliveriesOf(const base::Context& ctx, int64_t cfeID) const;

  // ---- note references (note_references.hpp) ----

  // The references on record naming the CFE of `cfeType`, `series` and
  // `number`, with the CFE making each and its verdict, by note then line.
  base::Result<std::vector<Correction>> Corrections(const base::Context& ctx, cfe::Type cfeType,
                                                    std::string_view series, int64_t number) const;
  // The references of CFE `noteID`, in line order, each telling whether
  // the CFE it names is on record.
  base::Result<std::vector<NoteReference>> References(const base::Context& ctx, int64_t noteID) const;

  // ---- receptors and name search (receptors.hpp) ----

  // The CFE made out to `document` (trimmed; found as written or as its
  // bare digits), signed from `from` to `to` (AAAA-MM-DD, each inclusive,
  // left out when empty), oldest first with their verdicts.
  base::Result<std::vector<Listed>> IssuedTo(const base::Context& ctx, std::string_view document,
                                             std::string_view from, std::string_view to) const;
  // The same, each CFE handed to `each` as it is read and none kept.
  base::Status IssuedTo(const base::Context& ctx, std::string_view document, std::string_view from,
                        std::string_view to, const ListedFn& each) const;
  // The CFE made out to buyers whose name key matches the key of `name`, in
  // the same range, and those buyers: one per document (or, without one,
  // per name key), with the name of its latest CFE, sorted by key then
  // document. Words without a letter or digit find nothing and read nothing.
  base::Result<NamedSearch> IssuedToNamed(const base::Context& ctx, std::string_view name, std::string_view from,
                                          std::string_view to) const;
  // The same, each CFE handed to `each` as it is read and none kept; the
  // buyers found.
  base::Result<std::vector<Receptor>> IssuedToNamed(const base::Context& ctx, std::string_view name,
                                                    std::string_view from, std::string_view to,
                                                    const ListedFn& each) const;

  // ---- applications of collections (applications.hpp) ----

  // Checks and records one application of a collection to an invoice, in
  // one write: ErrNoSuchCFE for a CFE not on record, else the CFE model's
  // refusal unchanged. Answers it with the standings after it (in a dry
  // run, as if it stayed).
  base::Result<Applied> Apply(const base::Context& ctx, const ApplyRequest& request) const;
  // Records the reversal of application `id` by `by` at `now`, once: a
  // second reversal adds nothing and answers the first.
  // ErrNoSuchApplication for an unknown id.
  base::Result<Applied> ReverseApplication(const base::Context& ctx, int64_t id, std::string_view by,
                                           base::Time now) const;
  // Every application in which CFE `cfeID` is the collection or the
  // invoice, by id.
  base::Result<std::vector<Application>> Applications(const base::Context& ctx, int64_t cfeID) const;
  // What collection `collectionID` with `totals` has left to apply.
  base::Result<cfe::UnappliedAmount> Unapplied(const base::Context& ctx, int64_t collectionID,
                                               const cfe::Totals& totals) const;

  // ---- invoiced items (items.hpp) ----

  // The items of the newest sales (to the buyer `receptor`, as written or
  // as its bare digits, when not empty) whose name or description has
  // every word of `words`, newest first. Reads only.
  base::Result<FoundItems> SearchItems(const base::Context& ctx, std::string_view words,
                                       std::string_view receptor) const;

  // ---- the exchange with receptors (outbound_state.hpp) ----

  // Where CFE `cfeID` stands with its receptor; none when it never went
  // toward one or names no RUC receptor. A stored list of reasons that does
  // not read fails the call.
  base::Result<std::optional<OutboundState>> OutboundOf(const base::Context& ctx, int64_t cfeID) const;
  // Records `skips` (no_ruc, testing, not_electronic, unsendable) and
  // raises `alerts` (exchange_unsendable, under "outbox") in one write: each
  // CFE gets its one outbound row for good, never without the alert that
  // tells of it. Gives the alerts as recorded, with their audiences.
  base::Result<std::vector<Alert>> SkipOutbound(const base::Context& ctx, const std::vector<duties::Skip>& skips,
                                                base::Time now, const std::vector<duties::Alert>& alerts = {}) const;
  // Builds the sobre `planned` to its receptor (issuer RUC from the profile,
  // numbered by its new outbox row, made at `now`, each CFE with its joined
  // adenda, under `certificate`) and queues it in the outbox, in one write.
  // A sobre the builder refuses wraps ErrEnvelopeInvalid ("%w: the sobre to
  // RUC %s: %w") and leaves nothing; ErrNoProfile without a profile.
  base::Result<QueuedSobre> QueueSobre(const base::Context& ctx, const duties::PlannedSobre& planned,
                                       const sign::X509Certificate& certificate, base::Time now) const;
  // Outbox sobre `id` as its answers are judged against; none when no
  // sobre has that id.
  base::Result<std::optional<exchange::Sent>> SentSobre(const base::Context& ctx, int64_t id) const;
  // Records a receptor's answer with its answers per CFE (a position our
  // sobre lacks records nothing) and its alerts under "exchange", and
  // settles the alerts it contradicts, in one write: those unmailed are
  // resolved, those already told are marked settled for their mirror (see
  // SettledAlerts). An ACKSobre "BS" about a sobre whose "AS" is on record
  // is kept beside it without its alert (a copy of the sobre with other
  // contents was refused, not the sobre), unless its reason is S20: the
  // receptor holds another sobre under this number, which is told. Writes
  // nothing when the same answer (sobre, kind and IDRespuesta) is on record.
  base::Result<AckRecorded> RecordAck(const base::Context& ctx, const ReceivedAck& received) const;

  // ---- the exchange outbox (outbox.hpp) ----

  // The outbox rows neither sent nor given up, never tried or last tried at
  // or before `now` less `retryAfter`, by id. A sobre whose receipt ("AS")
  // is on record is delivered, whatever its posting said: never due.
  base::Result<std::vector<OutboxItem>> DueOutbox(const base::Context& ctx, base::Time now,
                                                  base::Duration retryAfter) const;
  // Marks outbox row `id` as under way at `now` toward `sentTo`, in one
  // write, before its document is handed over: its try is then on record,
  // uncounted, with the failure kAnswerUnderWay, so that a run that ends
  // before it records the answer leaves the row waiting its time instead
  // of sending it again at once. "outbox row %d is not waiting to be sent"
  // when it is sent, given up or unknown.
  base::Result<OutboxMark> MarkAnswerUnderWay(const base::Context& ctx, int64_t id, std::string_view sentTo,
                                              base::Time now) const;
  // Takes `mark` away, in one write: the row holds again what it held
  // before, as when it was never tried, unless a try was recorded since.
  base::Status UnmarkAnswer(const base::Context& ctx, const OutboxMark& mark) const;
  // Records one try of outbox row `id` at `now`, in one write: a failure
  // counts in attempts unless Uncounted (and gives the row up when
  // GivenUp, raising its GiveUpAlert under "outbox" in the same write); a
  // success marks it sent with its message id. A sobre whose receipt ("AS")
  // is on record is never given up: the failure is recorded without the
  // alert. Gives the alert as recorded, none when the row was not given up
  // with one. "outbox row %d is not on record" for an unknown id.
  base::Result<std::optional<Alert>> RecordAnswerAttempt(const base::Context& ctx, int64_t id,
                                                         const AnswerAttempt& attempt, base::Time now) const;
  // Records the mail service's `report` on the mail `messageID` (a
  // delivery's, else an outbox mail's) with its alert under "mail-events",
  // in one write: a bounce once per mail, a delivery's complaint once, an
  // outbox mail's complaint each time. Gives whether something was
  // recorded. ErrNoSuchMail wrapped with the id when no mail has it; "mail
  // report of kind %q" for a kind other than "bounce" and "complaint".
  base::Result<bool> RecordMailReport(const base::Context& ctx, std::string_view messageID, const MailReport& report,
                                      base::Time now) const;

  // ---- exchange rates (rates.hpp) ----

  // Records `rates` in one write, each checked first: a rate on a real day,
  // above zero, in a known currency; the first that is not fails the call
  // ("exchange rate USD 2026-03-02 -1 is not one") and records nothing. A
  // known currency and day changes (source and time too) only when its rate
  // differs. Gives how many rates were added or changed.
  base::Result<int64_t> RecordExchangeRates(const base::Context& ctx, const std::vector<ExchangeRate>& rates,
                                            base::Time now) const;
  // The distinct currencies named by the totals of the CFE signed on or
  // after `since` (AAAA-MM-DD), in text order; "UYU" included when named.
  base::Result<std::vector<std::string>> CurrenciesSince(const base::Context& ctx, std::string_view since) const;

  // ---- alerts and the daily check (alerts.hpp) ----

  // Records what one run of `source` found (see recordAlerts) in one write;
  // gives the findings with their audiences from the kinds table, in order
  // (also in a dry run, which keeps nothing).
  base::Result<std::vector<Alert>> RecordAlerts(const base::Context& ctx, std::string_view source,
                                                const std::vector<duties::Alert>& found, base::Time now) const;
  // Records what a command that looked at a few things only found for
  // `source`: each finding refreshes its open alert or opens one, and no
  // other alert is resolved.
  base::Result<std::vector<Alert>> RaiseAlerts(const base::Context& ctx, std::string_view source,
                                               const std::vector<duties::Alert>& found, base::Time now) const;
  // Every open alert, by id.
  base::Result<std::vector<StoredAlert>> OpenAlerts(const base::Context& ctx) const;
  // Those of alerts `ids` that a later answer settled (see RecordAck), by
  // id: the operators' mirror of one still untold has nothing left to tell.
  base::Result<std::vector<int64_t>> SettledAlerts(const base::Context& ctx, const std::vector<int64_t>& ids) const;
  // The open alerts never mailed, or last mailed at or before `now` less
  // `remind_every`, by id.
  base::Result<std::vector<StoredAlert>> DueAlerts(const base::Context& ctx, base::Time now,
                                                   base::Duration remind_every) const;
  // Marks alerts `ids` mailed at `now`, resolving the events among them
  // but those also in `unconfirmed` (told in a mail that may have gone,
  // which stay open so that the reminder tells them again); an id not on
  // record fails the call ("alert %d: ...") and marks none.
  base::Status MarkNotified(const base::Context& ctx, const std::vector<int64_t>& ids, base::Time now,
                            const std::vector<int64_t>& unconfirmed = {}) const;
  // Takes away the stamp `mark` that MarkNotified wrote on alerts as read
  // before (`as_read`), giving each the notified_at it had then: what a
  // mail that never left had marked becomes due again as it was. An alert
  // whose stamp is no longer `mark`, or that has been resolved since, is
  // left as it is.
  base::Status RestoreNotified(const base::Context& ctx, const std::vector<StoredAlert>& as_read,
                               base::Time mark) const;
  // The daily check: the CAE alerts of the profile's numbering and the CFE
  // signed in the last 30 days, and the certificate's when one is given,
  // recorded under the source "check" at opts.Now; gives the alerts found.
  base::Result<std::vector<Alert>> Check(const base::Context& ctx, const CheckOptions& opts) const;

  // ---- sobres to DGI and verdicts (envelopes.hpp) ----

  // Packs every CFE DGI must still receive (must send, and in no sobre but
  // ones DGI rejected whole) and that the certificate of `creds` signed, by
  // id, into new sobres of at most 250 CFE within the byte budget (a CFE
  // another certificate signed waits for a sobre of that certificate:
  // WaitingForOtherCertificates), numbered from the highest on record plus one,
  // for DGI's RUC `dgi_ruc`, with the certificate of `creds`, created at
  // `created`; all of them recorded, or none. ErrEnvelopeInvalid for a CFE
  // alone too large or a sobre the builder refuses; ErrNoProfile without a
  // profile. Nothing to pack gives an empty list. `others`, when given,
  // receives what WaitingForOtherCertificates would, from the same reading.
  base::Result<std::vector<Envelope>> BuildEnvelopes(const base::Context& ctx, std::string_view dgi_ruc,
                                                     const sign::Credentials& creds, base::Time created,
                                                     std::vector<WaitingCertificate>* others = nullptr) const;
  // The CFE BuildEnvelopes leaves waiting with `certificate` at hand, one
  // row per certificate that signed them, by their first CFE.
  base::Result<std::vector<WaitingCertificate>> WaitingForOtherCertificates(
      const base::Context& ctx, const sign::X509Certificate& certificate) const;
  // The numbers of the sobres without a receipt, ascending.
  base::Result<std::vector<int64_t>> EnvelopesToSend(const base::Context& ctx) const;
  // The stored sobre `id`; ErrNoSuchEnvelope naming the number.
  base::Result<std::string> EnvelopeXML(const base::Context& ctx, int64_t id) const;
  // How many CFE sobre `id` carries; 0 for a number not on record.
  base::Result<int64_t> EnvelopeCFECount(const base::Context& ctx, int64_t id) const;
  // DGI's receipt of sobre `id`, or nullopt when none is on record.
  base::Result<std::optional<ledger::EnvelopeReceipt>> EnvelopeReceipt(const base::Context& ctx, int64_t id) const;
  // Records DGI's receipt of sobre `id` at `now`; a sobre's first receipt
  // stays, and a second one changes nothing without error. A receipt other
  // than "AS" raises envelope_rejected in the same write.
  base::Status RecordEnvelopeReceipt(const base::Context& ctx, int64_t id, const ledger::EnvelopeReceipt& receipt,
                                     base::Time now) const;
  // Records that DGI answered, at `now`, that it already has sobre `id`
  // (a rejection coded "S08"): the first such answer opens the mark, later
  // ones count and move its last time on. Each raises envelope_known in the
  // same write.
  base::Status RecordEnvelopeKnown(const base::Context& ctx, int64_t id, base::Time now) const;
  // The mark of sobre `id` while it stands: DGI said it has the sobre and no
  // receipt is on record; nullopt otherwise.
  base::Result<std::optional<KnownEnvelope>> EnvelopeKnown(const base::Context& ctx, int64_t id) const;
  // Whether sobre `id` may take `receipt` entered by hand, as
  // EnterEnvelopeReceipt checks it, before DGI is asked about the number
  // (as it is whenever the receipt has a token).
  base::Status CanEnterEnvelopeReceipt(const base::Context& ctx, int64_t id, const HandReceipt& receipt) const;
  // Records by hand DGI's reception number (and token, when DGI gave one)
  // of sobre `id`, whose first answer DGI lost, as `receipt` says, at `now`:
  // a receipt "AS" without DGI's answer document (Ack empty). A receipt
  // entered without a token, while the sobre has no verdict, is replaced;
  // any other receipt on record stays. With `answer` (DGI's answer to the
  // query made with the number and token), its count of CFE must be the
  // sobre's and its verdicts fit the sobre as RecordVerdicts checks them
  // (ErrVerdictsMismatch otherwise), and they are recorded with the receipt.
  // With a token the sobre's envelope_known alert is resolved, and the
  // verdicts raise their alerts as RecordVerdicts does; without one, the
  // sobre's alert says that the token is missing. All in one write, or
  // nothing; gives the alerts raised. ErrNoSuchEnvelope for a number not on
  // record; ErrNotAnswerLost for a sobre with a receipt that stays, or,
  // without DGI's `answer` about it, without an S08 answer on record (with
  // it, a sobre whose receipt the ledger could not record is entered too);
  // ErrReceptionTaken for a reception
  // number another sobre's receipt holds.
  base::Result<std::vector<Alert>> EnterEnvelopeReceipt(const base::Context& ctx, int64_t id,
                                                        const HandReceipt& receipt, const HandAnswer* answer,
                                                        base::Time now) const;
  // The receipts entered by hand without a token whose sobres still hold
  // CFE without a verdict, by sobre number: DGI cannot be asked about them
  // until the token is entered.
  base::Result<std::vector<ReceiptWithoutToken>> ReceiptsWithoutToken(const base::Context& ctx) const;
  // The sobres DGI received that hold CFE without a verdict, by number (a
  // receipt entered by hand without a token cannot be asked about).
  base::Result<std::vector<AwaitingVerdict>> AwaitingVerdicts(const base::Context& ctx) const;
  // Records DGI's verdicts on the CFE of sobre `id`, each found by its
  // position, with DGI's answer `ack`, at `now`; all of them or none. A
  // position the sobre lacks, or a CFE named other than the one at its
  // position, fails the call. A CFE's first verdict stays. Each rejection
  // ("BE") recorded raises cfe_rejected in the same write, whichever
  // command asked; gives the alerts raised.
  base::Result<std::vector<Alert>> RecordVerdicts(const base::Context& ctx, int64_t id,
                                                  const std::vector<VerdictAt>& verdicts, std::string_view ack,
                                                  base::Time now) const;
  // The verdicts recorded from sobre `id`, in sobre order.
  base::Result<std::vector<Verdict>> Verdicts(const base::Context& ctx, int64_t id) const;
  // Records that DGI gave no usable answer, at `now`, to the `step`
  // (kStepSend or kStepQuery) of sobre `id`, `why` saying how: the first
  // such failure of the step is kept, later ones count and move the last on
  // (a failure at the other step starts over).
  base::Status RecordUnanswered(const base::Context& ctx, int64_t id, std::string_view step, std::string_view why,
                                base::Time now) const;
  // Forgets sobre `id`'s failures, once DGI answered it usably, and closes
  // its open envelope_unanswered alert at `now`; a sobre without failures
  // writes nothing.
  base::Status ClearUnanswered(const base::Context& ctx, int64_t id, base::Time now) const;
  // The sobres still at the step DGI gave no usable answer to (a posting
  // not answered while the sobre has no receipt; a query while the sobre
  // DGI received has CFE without verdict), by number.
  base::Result<std::vector<UnansweredEnvelope>> UnansweredEnvelopes(const base::Context& ctx) const;

  // ---- daily reports (reports.hpp) ----

  // Builds, signs with `creds` at `signed_at` and records the next report
  // of `date` (AAAA-MM-DD). A day with must-send CFE still without a verdict
  // is held (no report, HeldFor naming them) unless `allow_pending`.
  // ErrReportInvalid for a date that is no day or a day the report builder
  // refuses; ErrDayNotOver, saying from when, for a day that is not over in
  // Montevideo at `signed_at`; conversion to pesos and signing failures as
  // they come.
  base::Result<ReportBuild> BuildReport(const base::Context& ctx, std::string_view date,
                                        const sign::Credentials& creds, base::Time signed_at,
                                        bool allow_pending) const;
  // The sequence and receipt status of the latest report of `date`, or
  // nullopt when the date has none.
  base::Result<std::optional<ReportState>> LatestReport(const base::Context& ctx, std::string_view date) const;
  // The latest report of `date`; ErrNoReport naming the date.
  base::Result<SignedReport> LatestSignedReport(const base::Context& ctx, std::string_view date) const;
  // DGI's receipt of report `report_id`, or nullopt when none is on record.
  base::Result<std::optional<ledger::ReportReceipt>> ReportReceipt(const base::Context& ctx,
                                                                   int64_t report_id) const;
  // Records DGI's receipt of report `report_id` at `now`. A report has one
  // receipt: a second fails with the database's error and changes nothing.
  // A receipt other than "AR" raises report_rejected in the same write.
  base::Status RecordReportReceipt(const base::Context& ctx, int64_t report_id, const ledger::ReportReceipt& receipt,
                                   base::Time now) const;
  // Whether the latest accepted report of `date` no longer tells the day:
  // DGI rejected a CFE of it since, or the day's numbers used or annulled,
  // per type and series, are not those the report lists (a report built
  // before the day was over). False when none was accepted.
  base::Result<bool> ReportStale(const base::Context& ctx, std::string_view date) const;
  // Whether the latest report of `date` lists other numbers used or
  // annulled, per type and series, than the day now has; false when the
  // date has no report.
  base::Result<bool> LatestReportOutdated(const base::Context& ctx, std::string_view date) const;

  // ---- received sobres and commercial answers (received.hpp) ----

  // Records the sobre `received` with the judgement of its reading, in one
  // write: a sobre stored before with the same bytes, sender RUC and number,
  // accepted or not, is Replayed (its stored id and status given back,
  // nothing written or queued); an accepted sender's number again with
  // other bytes is rejected with S20. A sobre refused for its size keeps
  // only its digest, its size and its first 64 KiB. An accepted sobre keeps
  // its CFE; every sobre whose sender could be read gets its signed
  // ACKSobre queued ("M_…").
  // ErrNoProfile without a profile; "the ACKSobre: %w" when signing fails.
  base::Result<Inbound> ReceiveEnvelope(const base::Context& ctx, const ReceivedEnvelope& received) const;
  // Answers received CFE `id` (accepted without `rejections`, else
  // rejected) in an ACKCFE of its own signed at `now`, as given by `by`;
  // gives the CFE as it then stands, without XML. ErrNoSuchReceived for an
  // id not on record; ErrAnswered naming the first answer, which stays.
  base::Result<ReceivedCFE> AnswerReceived(const base::Context& ctx, int64_t id,
                                           const std::vector<exchange::Rejection>& rejections, std::string_view by,
                                           const sign::Credentials& creds, base::Time now) const;
  // Accepts, as "auto", every unanswered CFE received 18 × 24 hours or more
  // before `now` (compared to the second), one ACKCFE per sobre; gives them
  // as answered, by sobre and position.
  base::Result<std::vector<ReceivedCFE>> AcceptDue(const base::Context& ctx, const sign::Credentials& creds,
                                                   base::Time now) const;
  // The CFE whose sobre was received on the Montevideo day `date`
  // (AAAA-MM-DD), by id; "date %q must be AAAA-MM-DD" otherwise.
  base::Result<std::vector<ReceivedCFE>> ReceivedCFEs(const base::Context& ctx, std::string_view date) const;
  // The received CFE without an answer, by id.
  base::Result<std::vector<ReceivedCFE>> UnansweredCFEs(const base::Context& ctx) const;

  // ---- the month's material and the monthly mail log (monthly_mail.hpp) ----

  // The CFE issued from `first` to `last` (AAAA-MM-DD, both included), with
  // their XML and verdict status, by id.
  base::Result<std::vector<Listed>> IssuedBetween(const base::Context& ctx, std::string_view first,
                                                  std::string_view last) const;
  // Calls `each` with every CFE issued from `first` to `last` (both
  // included), by id, one row at a time; the first error, `each`'s
  // included, ends the read and is returned.
  base::Status EachIssuedBetween(const base::Context& ctx, std::string_view first, std::string_view last,
                                 const std::function<base::Status(MonthCFE&)>& each) const;
  // The same rows for the CFE of row ids `ids`, in that order; an id with
  // no CFE is skipped.
  base::Status EachIssuedByID(const base::Context& ctx, std::span<const int64_t> ids,
                              const std::function<base::Status(MonthCFE&)>& each) const;
  // The CFE of sobres received "AS" issued from `first` to `last`, with
  // their XML, by id.
  base::Result<std::vector<ReceivedCFE>> ReceivedBetween(const base::Context& ctx, std::string_view first,
                                                         std::string_view last) const;
  // Records one attempt to mail a month's summary: its message id, or its
  // failure, never both. With `found` (what the scheduled run found), the
  // run's alerts of the source "monthly" go in the same write (see
  // recordAlerts), so an attempt is never on record without the alert it
  // raises; gives them with their audiences.
  // With `mark` (a row MarkMonthlyMail wrote), that row becomes the
  // attempt instead of a new one.
  base::Result<std::vector<Alert>> RecordMonthlyMail(
      const base::Context& ctx, const MonthlyMail& mail,
      const std::optional<std::vector<duties::Alert>>& found = std::nullopt, int64_t mark = 0) const;
  // Writes `mail`, whose failure says that it may have gone, as the attempt
  // of a mail about to be handed to the mail service, before it is: a run
  // that ends before the answer is on record leaves it, and it holds the
  // mail as one that may have gone. Gives the row, for RecordMonthlyMail
  // and DropMonthlyMail.
  base::Result<int64_t> MarkMonthlyMail(const base::Context& ctx, const MonthlyMail& mail) const;
  // Takes the row `mark` away again: the mail never left, so no attempt of
  // it is on record.
  base::Status DropMonthlyMail(const base::Context& ctx, int64_t mark) const;
  // The attempts of `month` (AAAA-MM), in the order recorded.
  base::Result<std::vector<MonthlyMail>> MonthlyMails(const base::Context& ctx, std::string_view month) const;

 private:
  friend struct LedgerAccess;  // tests reach write and the connection
  friend base::Result<Ledger> openExisting(const std::string& path, bool read_only);
  friend base::Result<Ledger> Create(const std::string& path, std::string_view environment, base::Time now);

  explicit Ledger(sys::Handle h) : h_(std::move(h)) {}

  // Every change to a ledger: fn runs inside one immediate transaction,
  // which is committed, or rolled back when fn fails (its error returned)
  // and always in a dry run (whatever fn computed stands). Never call a
  // public operation that writes from inside fn: use its form that takes
  // the transaction.
  base::Status write(const base::Context& ctx, const sys::TxFn& fn) const;
  // The connection, for reads outside write.
  sys::Database& db() const { return h_.db(); }

  sys::Handle h_;
};

// dir joined with "<ruc>.<environment>.sqlite". Refuses a RUC that is not
// twelve digits with a right check digit (ErrInvalidRUC) and an environment
// that is not one of DGI's two.
base::Result<std::string> Path(std::string_view dir, std::string_view ruc, std::string_view environment);

// What Create refuses before it makes anything: an environment that is not
// DGI's, a file name that gives another environment
// (ErrEnvironmentMismatch), a path holding "?" or "#" (sys::ErrURIMarks),
// and a folder that is missing or takes no new file from this user
// (sys::CheckCreatable). Nothing is written.
base::Status CheckNew(const std::string& path, std::string_view environment);

// Makes a new ledger at `path` for `environment`: the file created
// exclusively and owner-only, brought to the current schema, then the
// environment recorded with `now` as the creation time. A name that gives an
// environment must give this one. Any failure after the file was made
// removes it, so that the same call can be made again.
base::Result<Ledger> Create(const std::string& path, std::string_view environment, base::Time now);

// Opens the ledger at `path` for reading and writing, migrated to the
// current schema version.
base::Result<Ledger> Open(const std::string& path);

// Opens the ledger at `path` read-only; it must be at exactly the current
// schema version.
base::Result<Ledger> OpenReadOnly(const std::string& path);

// The ledgers in `dir`: the names <RUC>.<environment>.sqlite with a right
// RUC, by RUC, an emisor's testing ledger before its production one. What
// stands at each name is judged as LedgerFileAt judges it, without opening
// anything, so that nothing there can hang a reader or stop the listing: a
// folder is skipped, and what is no ledger's file, or cannot be looked at,
// is left out with why. Only a directory that cannot be read fails; one
// this user may not read is the fault (sys::DiskFault, kDenied) of the
// directory itself.
base::Result<Listing> List(const std::string& dir);

// Whether what stands at `path` can be a ledger's file, judged without
// opening it: a regular file, or a symbolic link to one, can (true);
// nothing, or a folder, holds no ledger (false); a file of more than one
// name is ErrLinkedLedger; anything else is ErrNoLedgerFile saying what it
// is, and a failure to look at it is that failure.
base::Result<bool> LedgerFileAt(const std::string& path);

// The environments the emisor `ruc` has ledgers for in `dir` ("testing"
// before "production"; possibly none). A file named by the RUC alone is
// refused with ErrUnnamedEnvironment and a request to rename it.
base::Result<std::vector<std::string>> Environments(const std::string& dir, std::string_view ruc);

// The path of the ledger that receives the emisor's exchange: its
// production ledger when it has one, else its testing one, else
// ErrNotFound.
base::Result<std::string> ReceivingPath(const std::string& dir, std::string_view ruc);

// The record time of the fiscal tables' recorded_at: `t` in UTC as RFC 3339
// with up to nine fraction digits, trailing zeros dropped, and "Z".
std::string stamp(base::Time t);

// The time of the tables whose rows change or that are not fiscal (alerts,
// deliveries, the exchange outbox, the outbound tables, logos): `t` in UTC
// to the second, fraction dropped, as "2026-03-05T14:07:09Z", so that such
// times sort and compare as text.
std::string alertTime(base::Time t);
// An alertTime read back as an instant; the time parser's error otherwise.
base::Result<base::Time> parseAlertTime(std::string_view s);

// The environment a file name gives: its base name ends in
// ".<environment>.sqlite" ("testing" tried first); empty when it gives none.
std::string_view nameEnvironment(std::string_view path);

}  // namespace tesk::ledger
