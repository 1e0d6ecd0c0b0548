// The operators' side of the notices: the events the server itself raises
// (failed units and the daily check-up's findings) with their source,
// urgency and Spanish notice; which kinds of the other sources are urgent;
// and NotifyOps, which turns the operations database into one mail to the
// operators: every few minutes the urgent events nobody was told of, once a
// day a digest of everything untold and still open, with the signup funnel
// of the day before. The `ops` commands call it. One thread per call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/funnel/funnel.hpp"
#include "internal/notify/alerts.hpp"
#include "internal/notify/mail.hpp"
#include "internal/opslog/opslog.hpp"

namespace tesk::notify {

// One kind of event the server raises: the source that may raise it,
// whether it is urgent, and its Spanish notice, a format whose one "%s"
// takes the event's subject ("%%" prints "%").
struct ServerKind {
  std::string_view Kind;
  std::string_view Source;
  bool Urgent = false;
  std::string_view Notice;
};

// The eight server kinds in their fixed order, which every list of kinds
// shown to people follows.
const std::vector<ServerKind>& ServerKinds();

// The notice of `kind` about `subject` when the kind is a server kind whose
// source is exactly `source`; nothing otherwise.
std::optional<std::string> ServerNotice(std::string_view source, std::string_view kind, std::string_view subject);

// Whether an event is urgent: "chat" and "signup" events by the API's
// urgent kinds, "ledger" ones by the ledger's, "billing" ones by
// billing's, any other source by its server kind (a kind not in the table
// is not urgent).
bool urgentEvent(const opslog::Event& e);

// Where the operators' mail comes from and goes.
struct OpsConfig {
  std::string From;
  std::string ReplyTo;           // empty for none
  std::vector<std::string> Ops;  // the operators' addresses, in order
  // The operations database's path, for the closing lines and for the
  // room the marks need on its disk; may be empty.
  std::string Database;
  // Says a line to the person running the command (its standard error);
  // null says nothing.
  std::function<void(const std::string& line)> Say;
};

// What the daily digest carries beside the events.
struct Digest {
  // The signup funnel of the day before; none leaves the section out.
  std::optional<funnel::Report> Funnel;
};

// The news of a mail not sent could not be marked told before it would
// have gone: "%w: %s" with the write's error; or the disk holding
// config.Database had too little room left to mark them (sys::RoomToRecord).
inline constexpr base::Sentinel ErrNewsNotMarked{
    "the operators' mail was not sent, as its events could not be marked told before it went"};
// The mark of a mail that never left could not be taken back: its news
// stay told (the urgent mail does not tell them again; the digest lists
// those still open). It goes with ErrNotSent.
inline constexpr base::Sentinel ErrMarkKept{"its events stay marked told"};

// Mails the operators. Without `digest`: the untold urgent events that are
// still open. With it: every untold event, the told ones still open, and
// the funnel's section when the funnel moved. Nothing to tell writes no
// mail. In a dry run the mail is built and nothing is sent or marked.
// Before the mail goes, its news are marked told at `now` and that is
// committed, so that whatever stops the run once it went (a kill, a full
// disk) leaves them told and no run mails them again; the mark failing,
// or the disk holding config.Database having too little room left for it
// (sys::RoomToRecord), sends nothing and ends with ErrNewsNotMarked. A mail the service says never
// left (refused, or stopped before it was handed over) has its mark taken
// back, on a context no signal ends and waiting for other writers (said
// once on config.Say), and ends with ErrNotSent ("%w: %s"), `*sent`
// holding the mail; when the mark cannot be taken back, with ErrMarkKept
// too. A send that may have gone keeps the mark and ends with
// ErrMayHaveGone ("%w: %s"). `db` is the database or its dry-run twin;
// config.From and config.Ops must not be empty.
base::Status NotifyOps(const base::Context& ctx, const opslog::DB& db, const Mailer& mailer, base::Time now,
                       const std::optional<Digest>& digest, const OpsConfig& config, bool dry_run, Sent* sent);

// The events of `untold` then `open`, each number once, by number.
std::vector<opslog::Event> mergeEvents(const std::vector<opslog::Event>& untold,
                                       const std::vector<opslog::Event>& open);

// The urgent mail's subject after "tesk: ": one event's notice up to its
// first ". " and then its first ": ", or "%d avisos urgentes".
std::string opsSummary(const std::vector<opslog::Event>& news);

// The events as the operators' mails list them.
std::string writeEvents(const std::vector<opslog::Event>& events);

// The text of the operators' mail: the heading, the funnel's section (the
// digest only), the news and the still-open events, and the two closing
// lines naming the database ("<base>" when empty).
std::string opsDigestText(bool digest, const std::string& funnel_section, const std::vector<opslog::Event>& news,
                          const std::vector<opslog::Event>& still_open, const std::string& database);

}  // namespace tesk::notify
