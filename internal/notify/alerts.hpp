// Alert mails: one ledger's due alerts told to whoever must act on them. The
// emisor's part goes by mail to the profile's alert addresses; the
// operators' part goes by mail to the operators, or, given the operations
// database, is mirrored there for the operators' own notices. An alert is
// stamped told in the ledger only when every way it went succeeded or may
// have gone, so a refused mail leaves it due for the next run. Called by the scheduled
// notify command, one ledger at a time, from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/notify/mail.hpp"
#include "internal/opslog/opslog.hpp"

namespace tesk::notify {

inline constexpr base::Sentinel ErrNotSent{"mail not sent"};
// A mail handed to the mailer that it did not confirm: it may have gone
// (mayHaveGone), so it counts as sent and is held before it goes again.
inline constexpr base::Sentinel ErrMayHaveGone{"mail may have gone"};

// The record of mails that went or may have gone could not be written (a
// full or read-only disk): their alerts stay marked as mailed, held until
// the reminder, and are not mailed again before it.
inline constexpr base::Sentinel ErrUnrecorded{"the alert mails' record could not be written"};
// A mail was not sent because its alerts could not be marked before it,
// or a file that takes its record had not the room for it.
inline constexpr base::Sentinel ErrUnmarked{"the alerts could not be marked before their mail"};

struct Config {
  std::string From;     // the sender, as the mail settings give it
  std::string ReplyTo;  // empty for none
  std::vector<std::string> Ops;  // the operators' addresses
  base::Duration RemindEvery{};  // how long after its last telling an open alert is told again
  // For a record that waits for another writer (sys::RecordWait): the
  // files of the ledger and of the operations database as the command
  // names them, and what says once that it waits (null: nothing). No mail
  // goes while the disk of a file that takes its record has not the room
  // for it (sys::RoomToRecord): the ledger's, and with the operations
  // database the operations file's too.
  std::string LedgerFile;
  std::string OpsFile;
  std::function<void(const std::string& line)> Say;
};

// A mail the mailer did not take, or did not confirm, and the mailer's
// error.
struct RefusedMail {
  ::tesk::notify::Mail Mail;
  std::string Reason;
  bool MayHaveGone = false;  // the request went out unconfirmed: its alerts count as told
};

struct Sent {
  // The mails the mailer took, the emisor's first (in a dry run, every mail
  // that would be handed to it). Notify lists a mail the mailer refused
  // only in Refused; NotifyOps keeps its one mail here beside ErrNotSent.
  std::vector<Mail> Mails;
  std::vector<RefusedMail> Refused;
  // The mails made and never handed to the mailer, with why: the run was
  // stopped, or their alerts could not be marked first.
  std::vector<RefusedMail> NotSent;
  // The profile's alert_emails mail cannot carry, left out of the emisor's
  // mail; with none left, the emisor's alerts go to the operators.
  std::vector<LeftOutAddress> LeftOut;
  int64_t Alerts = 0;    // the alerts counted as told
  int64_t Recorded = 0;  // the alerts mirrored into the operations database
  // A mail was not sent because the run was stopped: never counted as
  // refused. Its alerts that another mail of the run carried are stamped
  // and stay open, so that the reminder brings them to both; the others
  // stay due.
  bool Stopped = false;
};

// Tells the due alerts of ledger `l` at `now`: the emisor's mail, then the
// operators' mail or, when `ops` is given, the mirror of the ledger's open
// alerts for the operators into it; then stamps the alerts told (not in a
// dry run, which writes nothing and never fails for a mail). Errors reading
// the profile or the alerts leave `*sent` empty; once the alerts are read,
// `*sent` holds what was done also beside an error.
//
// Before each mail is handed to the mailer its alerts are stamped told and
// left open, and that is committed: a run that ends before its record
// leaves them as told in a mail that may have gone, held until the
// reminder, never mailed twice. A mark that cannot be written keeps its
// mail from going (ErrUnmarked, "<mail> was not sent: its alerts could not
// be marked as mailed before it: ..."), and so does a file that takes its
// record without the room for it ("<mail> was not sent: <the disk's
// fault>"); no later mail goes either. A mail that never left (refused, or
// stopped before it went) has its mark taken away again.
//
// A refused mail does not stop the other: the call then ends with
// ErrNotSent and the refusals, after stamping the alerts that were told;
// an alert one of whose mails was refused stays due, so both its mails go
// again on the next run. A mail that may have gone counts as sent, so its
// alerts are stamped and wait the reminder (an event's alert, too, stays
// open for it): the call ends with ErrMayHaveGone ("mail may have gone:
// %s", after the refusals' "mail not sent: %s" and "; " when there are
// both). A mail not sent because the run was stopped is not a refusal
// (Sent::Stopped, "<mail> was not sent: <the context's error>"). Once a
// mail went or may have gone, the mirror and the stamps are written
// whatever stops the run (sys::RecordAfterSend); when they cannot be, the
// call ends with ErrUnrecorded naming every mail that went or may have
// gone. An address of alert_emails mail cannot carry is left out of the
// emisor's mail and named in both mails and in `sent->LeftOut`; with none
// left the emisor counts as without contacts.
base::Status Notify(const base::Context& ctx, const ledger::Ledger& l, const Mailer& mailer, const opslog::DB* ops,
                    const Config& config, base::Time now, bool dry_run, Sent* sent);

// Whom an alert's audience names, and where it goes for an emisor with or
// without alert addresses: the operators take what the emisor would have.
struct Routing {
  bool toEmisor = false;
  bool toOps = false;
};
Routing route(std::string_view audience, bool has_contacts);

// Mirrors the ledger's open alerts for the operators into `ops` under the
// scope "<RUC>.<environment>", and settles the untold events of alerts that
// a later answer settled (see ledger::Ledger::SettledAlerts); sets `*count`
// to the alerts mirrored (in a dry run without writing).
base::Status mirror(const base::Context& ctx, const ledger::Ledger& l, const opslog::DB& ops, std::string_view ruc,
                    bool has_contacts, base::Time now, bool dry_run, int64_t* count);

// A ledger SettleMirrored could not read, and why.
struct UnreadLedger {
  std::string Path;
  base::Error Error;
};

// Closes in `ops` the events, untold or open, of ledger alerts that a later
// answer settled (see ledger::Ledger::SettledAlerts), as mirror does, asking
// the ledgers of `dir` (<RUC>.<environment>.sqlite, read-only) that those
// events name; an untold one counts as told. The operators' notices run it
// before they mail, so that no mail tells a settled alert as open. Events of
// a ledger not in `dir` stay as they are, and so do those of a ledger that
// does not read (damaged, not a ledger, refused to this user): it is left
// out and given back with its error, and the other ledgers go on; so is
// every name of `dir` that ledger::List leaves out. A failure
// of `dir` itself or of `ops`, or an interrupt, fails the call.
base::Result<std::vector<UnreadLedger>> SettleMirrored(const base::Context& ctx, const opslog::DB& ops,
                                                       const std::string& dir, base::Time now);

// The end of a subject: the one alert's notice up to its first ". ", or
// "%d avisos".
std::string summary(const std::vector<ledger::StoredAlert>& alerts);
// The emisor's mail subject, from its legal name.
std::string emisorSubject(std::string_view legal_name, const std::vector<ledger::StoredAlert>& alerts);
// The emisor's mail text; `name` is "<legal name> (RUC <ruc>)". The
// addresses `left_out` of its alert_emails are named with their mend.
std::string emisorText(std::string_view name, const std::vector<ledger::StoredAlert>& alerts,
                       const std::vector<LeftOutAddress>& left_out = {});
// The operators' mail text, with technical lines; `has_contacts` when some
// address of the emisor's alert_emails gets its alerts, `left_out` those
// of them mail cannot carry, named with why and their mend.
std::string opsText(std::string_view name, const std::vector<ledger::StoredAlert>& alerts, bool has_contacts,
                    const std::vector<LeftOutAddress>& left_out = {});
// Appends the numbered notices of `alerts` to `out`.
void writeNotices(std::string& out, const std::vector<ledger::StoredAlert>& alerts, bool technical);

}  // namespace tesk::notify
