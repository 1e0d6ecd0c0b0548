/*
 * Builds the buyer's mail for each issued document and sends the due ones through a Mailer,
 * recording each outcome in the ledger. Deliver loads the profile, print settings, environment and
 * due deliveries, then walks the due list. Outside production, a delivery nobody typed is
 * withheld, and copies to the profile's testing addresses are appended to the same walk. Each
 * mailed delivery is built by deliveryMail, with Spanish text first and a second language from
 * buyerMails, then marked as leaving before Send, with its answer recorded afterwards. Failures
 * that every mail would share stop the run, while a mail's own failure is recorded and the walk
 * goes on.
 */
#include "internal/notify/deliveries.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/printout/wording.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/room.hpp"

#ifndef TESK_DGI_SITE
// Build-time default for the site that non-ticket texts name for checking a document.
#define TESK_DGI_SITE "www.efactura.dgi.gub.uy"
#endif

namespace tesk::notify {

const std::string_view dgiSite = TESK_DGI_SITE;

namespace {

// Prefixed to the subject of every mail outside production.
constexpr std::string_view kTestingSubject = "PRUEBA (Testing): ";
constexpr std::string_view kTestingMark =
    "PRUEBA: este comprobante es del ambiente de prueba de DGI (Testing) y no tiene valor fiscal.";
// A format with one %s: the buyer's address that a testing copy stands in for.
constexpr std::string_view kTestingInsteadOf =
    " En Producción este correo le habría llegado al comprador, a %s. En Testing los comprobantes nunca se le "
    "mandan al comprador: este es el correo que habría recibido.";
// Ledger reasons for a withheld delivery, chosen by whether testing_mail_to lists any address.
constexpr std::string_view kWithheldToTesting =
    "DGI Testing: a CFE goes only to an address a person typed; mailed to the profile's testing_mail_to instead";
constexpr std::string_view kWithheldToNobody =
    "DGI Testing: a CFE goes only to an address a person typed, and the profile has no testing_mail_to to mail it "
    "to instead";

// The e-Ticket and its notes: verified on the emisor's page, no XML attached.
bool isTicket(const ledger::Issued& issued) { return issued.Type.IsTicket(); }

// The issue date's year, month and day, when it is a real date.
struct Day {
  // Stays zero until dayOf fills it from a date it accepts.
  int year = 0, month = 0, day = 0;
};
// Reads fixed positions: year at 0–3, month at 5–6, day at 8–9. It relies on calendar::IsDay
// having accepted the text, and num folds digits left to right, so "07" gives 0*10+7 = 7.
std::optional<Day> dayOf(std::string_view date) {
  if (!calendar::IsDay(date)) return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (char c : date.substr(at, n)) v = v * 10 + (c - '0');
    return v;
  };
  return Day{num(0, 4), num(5, 2), num(8, 2)};
}

// The English half of a two-language mail. Each format's %s slots are filled by buyerMail's
// methods in the order they are written.
const buyerMail kEnglish{
    .subject = "%s from %s",
    .testing = "TEST: this document is from DGI's test environment (Testing) and has no fiscal value.",
    .testingInsteadOf =
        " In Production this email would have reached the buyer, at %s. In Testing documents are never sent to the "
        "buyer: this is the email they would have received.",
    .sent = "Hello,\n\nPlease find attached the %s from %s, issued on %s, for a total of %s %s, as a PDF",
    .months = {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
               "November", "December"},
    .pesos = "UYU",
    .ticket = ".\n\nYou can verify it at %s with the security code printed under the QR code.\n\n",
    .factura = ", together with the electronic document in XML.\n\nYou can verify it on DGI's website, ",
    .facturaEnd = ", or by scanning the QR code in the PDF.\n\n",
    .replies = "If you have any questions, reply to this email.\n",
    .noReplies =
        "This email is sent automatically and does not receive replies. For any questions, please contact %s.\n",
};

// The sender and reply-to of `mail`, which come from the emisor's profile:
// an error when the mail writer would refuse them, for every mail alike.
base::Status profileAddresses(const Mail& mail) {
  // From was put together by addressString in deliveryMail. Parsing it back catches a profile name
  // or mail_from that cannot form an address.
  if (auto from = parseAddress(mail.From); !from) {
    return base::Fail(base::Errorf("the sender %q made of the profile's name and mail_from is not an address: %w",
                                   mail.From, from.error()));
  }
  // An empty reply-to is not checked.
  if (mail.ReplyTo.empty()) return base::Ok();
  if (auto reply = parseAddress(mail.ReplyTo); !reply) {
    return base::Fail(base::Errorf("the profile's mail_reply_to %q is not an address: %w", mail.ReplyTo, reply.error()));
  }
  return base::Ok();
}

}  // namespace

// For example, series A and number 12 of a collection document gives "<type> Cobranza A-12".
std::string cfeName(const ledger::Issued& issued) {
  std::string name = issued.Type.String();
  if (issued.Totals.collection) name += " Cobranza";
  return base::Format("%s %s-%d", name, issued.Series, issued.Number);
}

std::string deliveryText(const ledger::Issued& issued, std::string_view name, std::string_view verificationURL,
                         bool replies) {
  const int code = issued.Type.code();
  // These type codes take masculine forms ("el", "adjunto", "verificarlo"). Every other code takes
  // the feminine ones.
  const bool masculine = code == 101 || code == 124 || code == 131 || code == 181 || code == 182;
  std::string date = issued.IssueDate;
  // Written as dd/mm/yyyy when the issue date parses, otherwise as the stored text unchanged.
  if (auto d = dayOf(issued.IssueDate)) date = base::Format("%02d/%02d/%04d", d->day, d->month, d->year);
  // Pesos print as "$", and any other currency by its code.
  const std::string currency = issued.Totals.InPesos() ? std::string("$") : issued.Totals.currency;
  std::string out = base::Format("Hola,\n\nTe enviamos %s %s de %s, del %s, por un total de %s %s. Va %s en PDF",
                                 masculine ? "el" : "la", cfeName(issued), name, date, currency,
                                 printout::Amount(issued.Totals.payable), masculine ? "adjunto" : "adjunta");
  const std::string_view verb = masculine ? "verificarlo" : "verificarla";
  if (isTicket(issued)) {
    out += ".\n\n";
    out += base::Format("Podés %s en %s con el código de seguridad que figura debajo del código QR.\n\n", verb,
                        verificationURL);
  } else {
    out += ", junto con el comprobante electrónico en XML.\n\n";
    out += base::Format("Podés %s en el sitio de DGI, %s, o escaneando el código QR del PDF.\n\n", verb, dgiSite);
  }
  // replies comes from deliveryMail and is true when the profile sets its own sender or reply-to.
  if (replies) {
    out += "Si tenés alguna consulta, respondé este correo.\n";
  } else {
    out += base::Format(
        "Este correo se envía automáticamente y no recibe respuestas. Por consultas, comunicate con %s.\n",
        beforePoint(name));
  }
  return out;
}

// Falls back to the raw text, as deliveryText does. Otherwise it writes the day unpadded, the
// month name from months[month - 1] and a four-digit year.
std::string buyerMail::date(std::string_view issueDate) const {
  auto d = dayOf(issueDate);
  if (!d) return std::string(issueDate);
  return base::Format("%d %s %04d", d->day, months[d->month - 1], d->year);
}

// The English testing notice, plus the instead-of sentence only when the mail is a testing copy.
std::string buyerMail::testingParagraph(std::string_view insteadOf) const {
  std::string out(testing);
  if (!insteadOf.empty()) out += base::Format(testingInsteadOf, insteadOf);
  out += "\n\n";
  return out;
}

// Follows deliveryText's order: the opening with date and total, then the ticket or XML paragraph,
// then the reply or no-reply line. The sent format takes five arguments in that order.
std::string buyerMail::text(const ledger::Issued& issued, std::string_view name, std::string_view verificationURL,
                            bool withReplies) const {
  const std::string currency = issued.Totals.InPesos() ? std::string(pesos) : issued.Totals.currency;
  std::string out = base::Format(sent, cfeName(issued), name, date(issued.IssueDate), currency,
                                 printout::Amount(issued.Totals.payable));
  if (isTicket(issued)) {
    out += base::Format(ticket, verificationURL);
  } else {
    out += std::string(factura) + std::string(dgiSite) + std::string(facturaEnd);
  }
  out += withReplies ? std::string(replies) : base::Format(noReplies, beforePoint(name));
  return out;
}

const std::map<std::string, buyerMail, std::less<>>& buyerMails() {
  // Built once on first call and holding a single entry, so an issue language without one gets a
  // Spanish-only mail.
  static const std::map<std::string, buyerMail, std::less<>> mails{{"en", kEnglish}};
  return mails;
}

base::Result<Mail> deliveryMail(const ledger::Delivery& delivery, const cfe::Issuer& profile,
                                const printout::Settings& settings, std::string_view environment,
                                std::string_view senderAddress, std::string_view configurationSet) {
  const ledger::Issued& issued = delivery.CFE;
  // A render failure is returned as is. Deliver checks whether it is ErrFooterIncomplete to choose
  // between stopping and recording a failed attempt.
  auto printed = printout::Render(issued.XML, settings, issued.Adenda(), issued.Language, environment);
  if (!printed) return base::Fail(printed.error());
  const bool production = environment == "production";
  const std::string display = profile.trade_name.empty() ? profile.name : profile.trade_name;
  Mail mail;
  // The display name is the trade name when set, and the address falls back to the run's sender
  // when the profile has no mail_from.
  mail.From = addressString({display, profile.mail_from.empty() ? std::string(senderAddress) : profile.mail_from});
  mail.ReplyTo = profile.mail_reply_to;
  // Without either setting, the text tells readers the mail takes no replies and names whom to
  // contact.
  const bool replies = !profile.mail_from.empty() || !profile.mail_reply_to.empty();
  mail.To = {delivery.Address};

  // For example, code 101, series A and number 7 give "101-A-7", so the attachment is
  // "101-A-7.pdf".
  const std::string file = base::Format("%d-%s-%d", issued.Type.code(), issued.Series, issued.Number);
  mail.Attachments.push_back({file + ".pdf", "application/pdf", std::move(printed->PDF)});
  // The XML goes along only for non-tickets.
  if (!isTicket(issued)) mail.Attachments.push_back({file + ".xml", "application/xml", issued.XML});

  // The second language comes from the document's own language, and Spanish always leads.
  const auto second = buyerMails().find(issued.Language);
  const buyerMail* other = second == buyerMails().end() ? nullptr : &second->second;
  const std::string name = cfeName(issued);
  mail.Subject = base::Format("%s de %s", name, display);
  if (other) mail.Subject += " / " + base::Format(other->subject, name, display);
  if (!production) mail.Subject = std::string(kTestingSubject) + mail.Subject;

  std::string text;
  // Outside production, the Spanish testing notice opens the text and names the replaced buyer
  // when this mail is a copy.
  if (!production) {
    text += kTestingMark;
    if (!delivery.InsteadOf.empty()) text += base::Format(kTestingInsteadOf, delivery.InsteadOf);
    text += "\n\n";
  }
  // The texts name profile.name, not the display name used in From and the subject.
  text += deliveryText(issued, profile.name, profile.verification_url, replies);
  if (other) {
    text += "\n---\n\n";
    if (!production) text += other->testingParagraph(delivery.InsteadOf);
    text += other->text(issued, profile.name, profile.verification_url, replies);
  }
  mail.Text = std::move(text);
  mail.ConfigurationSet = std::string(configurationSet);
  // Deliver adds the environment tag after checking the addresses.
  mail.Tags = {{"ruc", profile.ruc}};
  return mail;
}

base::Status Deliver(const base::Context& ctx, const ledger::Ledger& l, const Mailer& mailer,
                     const DeliveryConfig& config, base::Time now, bool dryRun, Delivered& out) {
  // Reset first, so an early failure returns only what this call found.
  out = Delivered{};
  auto sender = parseAddress(config.From);
  // Checked before any ledger read, so a bad configured sender fails the run at once.
  if (!sender) return base::Fail(base::Errorf("the sender %q is not an address: %w", config.From, sender.error()));
  auto profile = l.Profile(ctx);
  if (!profile) return base::Fail(profile.error());
  auto settings = l.PrintSettings(ctx);
  if (!settings) return base::Fail(settings.error());
  auto environment = l.DGIEnvironment(ctx);
  if (!environment) return base::Fail(environment.error());
  auto due = l.DueDeliveries(ctx, now, config.RetryAfter);
  if (!due) return base::Fail(due.error());
  auto waiting = l.DeliveriesAwaitingVerdict(ctx);
  if (!waiting) return base::Fail(waiting.error());
  // Waiting and held deliveries are only reported; they are not walked.
  for (const ledger::Delivery& d : *waiting) out.Waiting.push_back({.CFE = cfeName(d.CFE), .Address = d.Address});
  auto heldBack = l.DeliveriesHeld(ctx, now, config.RetryAfter);
  if (!heldBack) return base::Fail(heldBack.error());
  for (const ledger::HeldDelivery& h : *heldBack) {
    out.Held.push_back(
        {.CFE = cfeName(h.Held.CFE), .Address = h.Held.Address, .Until = h.Until, .MayHaveGone = h.MayHaveGone});
  }
  const bool production = *environment == "production";
  // The mails of this run that went or may have gone, "e-Ticket A-1 to
  // ana@example.com": what a failure to mark or record names.
  std::vector<std::string> gone;
  auto wentThisRun = [&](std::string_view before) {
    if (gone.empty()) return base::Format("no mail went %s", before);
    return base::Format("went %s: %s", before, base::Join(gone, ", "));
  };

  // The mails the account held for their recipients (SES's sandbox): the
  // run goes on, and ends naming the first.
  std::optional<base::Error> held;
  int64_t heldCount = 0;
  std::vector<ledger::Delivery> walk = std::move(*due);
  // Indexed rather than iterated, because withholding appends copies to walk, which may
  // reallocate. The copies are then reached later in this same loop.
  for (size_t i = 0; i < walk.size(); ++i) {
    // Copied: withholding appends to the list being walked.
    const ledger::Delivery d = walk[i];
    const std::string name = cfeName(d.CFE);
    // Production mails every delivery. In Testing, only a delivery a person requested, or a copy
    // standing in for one (InsteadOf set), is mailed; the rest are withheld below.
    if (production || d.RequestedBy == ledger::RequestedByPerson || !d.InsteadOf.empty()) {
      // A failure that is not this mail's own would fail every mail after
      // it alike: the run stops there, and counts it against no mail.
      auto stop = [&](std::string_view what, const base::Error& err) {
        // The stopping mail is listed as failed but not counted, and mayHaveGone(err) says whether
        // it could have left.
        out.Failed.push_back({.CFE = name, .Address = d.Address, .Reason = err.message(),
                              .MayHaveGone = mayHaveGone(err)});
        const base::Error stopped(ErrDeliveriesStopped);
        // Wrapped with both ErrDeliveriesStopped and the cause, so callers can test for either.
        return base::Fail(base::Error::Wrapping(
            base::Format("%s to %s %s: %s", name, d.Address, what, err.message()), {&stopped, &err}));
      };
      // An address stored before the mail rule refused it is given up at
      // once, saying why: no try could carry it.
      if (auto mailable = cfe::MailAddress(d.Address); !mailable) {
        // A dry run writes nothing to the ledger but still lists the mail as given up.
        if (!dryRun) {
          if (auto st = l.GiveUpUnmailable(ctx, d.ID, mailable.error(), now); !st) return st;
        }
        out.Failed.push_back(
            {.CFE = name, .Address = d.Address, .Reason = mailable.error().message(), .GaveUp = true, .Counted = true});
        continue;
      }
      std::string messageID, reason;
      bool handed = false;  // the mail went to the mailer: its record is written whatever stops the run
      std::optional<ledger::DeliveryMark> mark;
      const std::string mailName = base::Format("%s to %s", name, d.Address);
      // The record of the mailer's answer, waiting out another writer; any
      // other failure ends the run, the mail held by its mark. `went`: the
      // mail went or may have gone.
      auto recordAnswer = [&](const std::function<base::Status(const base::Context&)>& write,
                              bool went) -> base::Status {
        // A copy of the configured wait, so each mail's message and line stay its own.
        sys::RecordWait wait = config.Wait;
        wait.message = mailName;
        // A mail the service refused did not reach anyone: its wait says so.
        if (!went) {
          wait.line = base::Format(
              "%s did not go; its record waits for another run writing %s, however long that takes; stopped now, "
              "it is held and not tried again before its retry time",
              mailName, wait.file);
        }
        // On failure, the error is wrapped with ErrNotRecorded and names what went this run and
        // whether this mail may have gone.
        auto st = sys::RecordAfterSend(write, wait);
        if (st) return st;
        const base::Error kind(ErrNotRecorded);
        return base::Fail(base::Error::Wrapping(
            base::Format("the record of %s failed: %s; %s, and no mail after it was sent; %s", mailName,
                         st.error().message(),
                         went ? "it went or may have gone, so it is held as a mail that may have gone and not sent "
                                "again before its retry time"
                              : "it did not go, and waits its retry time",
                         wentThisRun("this run")),
            {&kind, &st.error()}));
      };
      auto mail = deliveryMail(d, *profile, *settings, *environment, sender->Addr, config.ConfigurationSet);
      if (!mail) {
        // A missing footer would fail every mail alike, so it stops the run. Any other build error
        // becomes this mail's failed attempt below.
        if (base::Is(mail.error(), printout::ErrFooterIncomplete)) {
          return stop("was not printed, nor any mail after it", mail.error());
        }
        reason = mail.error().message();
      } else {
        // The profile's addresses are shared by every mail, so a bad one stops the run too.
        if (auto st = profileAddresses(*mail); !st) return stop("was not written, nor any mail after it", st.error());
        mail->Tags["environment"] = *environment;
        // A dry run lists the built mail and touches neither the mailer nor the ledger.
        if (dryRun) {
          out.Mails.push_back(*mail);
          continue;
        }
        // A stopped run sends nothing more.
        if (auto done = ctx.Err(); !done) return stop("was not sent, nor any mail after it", done.error());
        // Not sent, nor any mail after it, for want of its mark: `why`.
        auto unmarked = [&](std::string_view why, const base::Error& err) {
          out.Failed.push_back({.CFE = name, .Address = d.Address, .Reason = err.message()});
          const base::Error kind(ErrNotMarked);
          return base::Fail(base::Error::Wrapping(
              base::Format("%s was not sent, nor any mail after it: %s%s; %s", mailName, why, err.message(),
                           wentThisRun("before it")),
              {&kind, &err}));
        };
        // Sent only while the ledger's disk has room for its record: on a
        // disk all but full the mark fits and the record does not, and the
        // mark, given back its room as the run ends, would fit again after
        // every hold, sending the mail each time.
        if (auto room = sys::RoomToRecord(config.Wait.file, gone.empty() ? sys::kNothingSent : kThisMailNotSent);
            !room) {
          return unmarked("", room.error());
        }
        // Marked as leaving, and committed, before it goes: whatever keeps
        // its answer from being recorded then holds it for its retry time
        // instead of sending it again.
        auto marked = l.MarkDeliveryLeaving(ctx, d.ID, now);
        if (!marked) {
          // A cancelled context is reported as a stop rather than as a failure to mark.
          if (auto done = ctx.Err(); !done) return stop("was not sent, nor any mail after it", done.error());
          return unmarked("it could not be marked as leaving first: ", marked.error());
        }
        mark = std::move(*marked);
        auto sent = mailer.Send(ctx, *mail);
        // Set whatever Send returns: from here on, the answer is recorded through recordAnswer.
        handed = true;
        if (sent) {
          messageID = std::move(*sent);
          out.Mails.push_back(*mail);
          gone.push_back(mailName);
        } else if (const ServiceFailure* service = serviceFailure(sent.error())) {
          // kNotSent means the service says the mail never left.
          if (service->Reach == ServiceFailure::Reached::kNotSent) {
            // It never left: the mark goes, whatever stops the run, and
            // the mail is due as before. A mark left holds it, never
            // sends it twice.
            if (auto unmarked = l.UnmarkDelivery(base::Context::Background(), *mark); !unmarked) {
              // Unmarking runs under a background context rather than ctx, so a cancelled run can
              // still take the mark away. If that fails, the mark stays and holds the mail.
              return stop(base::Format("was not sent, nor any mail after it, and it waits its retry time since its "
                                       "mark could not be taken away (%s)",
                                       unmarked.error().message()),
                          sent.error());
            }
            return stop("was not sent, nor any mail after it", sent.error());
          }
          // The mail may have gone, or waits on the account: it is not
          // sent again before its retry time, and counts no attempt.
          const bool unconfirmed = service->Reach == ServiceFailure::Reached::kMayHaveGone;
          // A mail that may have gone joins the list of those that went, so later error messages
          // name it.
          if (unconfirmed) gone.push_back(mailName);
          // Recorded as tried, with a flag saying whether it may have gone.
          auto tried = recordAnswer(
              [&](const base::Context& record) {
                return l.RecordDeliveryTried(record, d.ID, now, sent.error().message(), unconfirmed);
              },
              unconfirmed);
          if (!tried) {
            out.Failed.push_back(
                {.CFE = name, .Address = d.Address, .Reason = sent.error().message(), .MayHaveGone = unconfirmed});
            return tried;
          }
          if (unconfirmed) {
            return stop("may have gone, and no mail after it was sent", sent.error());
          }
          // Reaching here means the account held the mail. It is listed, the walk goes on, and the
          // run fails only at its end.
          out.Failed.push_back({.CFE = name, .Address = d.Address, .Reason = sent.error().message()});
          // Only the first held mail's error is kept; later ones just raise the count.
          if (heldCount++ == 0) {
            held = base::Error::Wrapping(base::Format("%s to %s was not sent: %s", name, d.Address,
                                                      sent.error().message()),
                                         {&sent.error()});
          }
          continue;
        } else {
          // Any other send failure becomes this mail's failed attempt, recorded the same way as a
          // build failure.
          reason = sent.error().message();
        }
      }
      // Reached only after a build failure, since a built mail in a dry run was listed and skipped
      // above. GaveUp is predicted from the stored Attempts plus this one.
      if (dryRun) {
        // What a real run would record: a failed attempt, the last one at
        // the fourth.
        out.Failed.push_back({.CFE = name, .Address = d.Address, .Reason = reason,
                              .GaveUp = d.Attempts + 1 >= ledger::maxDeliveryAttempts, .Counted = true});
        continue;
      }
      // Stays false unless RecordDelivery answers.
      base::Result<bool> gaveUp = false;
      auto recordIt = [&](const base::Context& record) -> base::Status {
        // An empty reason records a success with its message id, and a non-empty one a failed
        // attempt. The mark, when one was taken, is passed along.
        gaveUp = l.RecordDelivery(record, d.ID, now, messageID, reason, mark ? &*mark : nullptr);
        if (!gaveUp) return base::Fail(gaveUp.error());
        return base::Ok();
      };
      // A mail handed to the mailer records through recordAnswer, which waits out another writer,
      // with went true only when Send succeeded. A mail never handed over records directly under
      // ctx.
      if (auto st = handed ? recordAnswer(recordIt, reason.empty()) : recordIt(ctx); !st) {
        // A failed send is listed before returning, uncounted because its record did not land.
        if (handed && !reason.empty()) out.Failed.push_back({.CFE = name, .Address = d.Address, .Reason = reason});
        return st;
      }
      if (!reason.empty()) {
        // Counted, since RecordDelivery took the attempt; gaveUp says whether it was the last.
        out.Failed.push_back({.CFE = name, .Address = d.Address, .Reason = reason, .GaveUp = *gaveUp, .Counted = true});
      }
      continue;
    }

    // Listed together with the addresses its copies go to, which may be none.
    out.Withheld.push_back({.CFE = name, .Address = d.Address, .InsteadTo = profile->testing_mail_to});
    if (dryRun) {
      // A dry run appends unsaved copies with InsteadOf set, so the check above mails them later
      // in this walk.
      for (const std::string& to : profile->testing_mail_to) {
        walk.push_back(ledger::Delivery{.CFE = d.CFE, .Address = to, .RequestedBy = d.RequestedBy,
                                        .InsteadOf = d.Address});
      }
      continue;
    }
    const std::string_view reason = profile->testing_mail_to.empty() ? kWithheldToNobody : kWithheldToTesting;
    // The ledger withholds the original and returns the copies to mail, which are appended to the
    // walk.
    auto copies = l.WithholdDelivery(ctx, d.ID, now, reason, profile->testing_mail_to);
    if (!copies) return base::Fail(copies.error());
    for (ledger::Delivery& c : *copies) walk.push_back(std::move(c));
  }
  // Held mails did not stop the walk but fail the run here, wrapped with ErrRecipientsHeld. For
  // example, three held mails give "3 mails were held, the first: …".
  if (held) {
    const base::Error kind(ErrRecipientsHeld);
    std::string message = held->message();
    if (heldCount > 1) message = base::Format("%d mails were held, the first: %s", heldCount, message);
    return base::Fail(base::Error::Wrapping(std::move(message), {&kind, &*held}));
  }
  return base::Ok();
}

}  // namespace tesk::notify
