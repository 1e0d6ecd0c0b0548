// The commands that move mail between the ledgers and the people outside:
// deliveries to buyers, the mail service's reports, the exchange inbox and
// the month for the accountant.
#include "internal/cli/delivery_commands.hpp"
#include "internal/cli/flags.hpp"
#include "internal/cli/inbox_command.hpp"
#include "internal/cli/month_commands.hpp"
#include "internal/cli/table.hpp"

namespace tesk::cli {

// Builds the entries for the commands that move mail in and out of the ledgers, in the order
// deliver, mail, mail-events, inbox, month show, month spreadsheet and month mail. Each entry
// binds help text and flags to its run function and text writer.
std::vector<Command> MailCommands() {
  // Push order below is the order of the returned vector.
  std::vector<Command> out;

  // deliver takes the single kLedgerFlag rather than EmisorFlags(), and its example runs through
  // tesk-server as a timer would. retry-after gets "30m" as a fourth argument; it is the wait the
  // description refers to each time it says --retry-after.
  out.push_back({
      .name = "deliver",
      .summary = "Mail each CFE to its buyer once DGI's rules allow; meant to run every few minutes",
      .description =
          "Mails each CFE of the ledger whose delivery is due to its buyer, through Amazon SES, once DGI's rules "
          "allow it; in DGI's testing environment the mail goes to the profile's testing_mail_to instead. A mail "
          "that fails of its own (SES refuses its recipient or content, or its CFE does not print) is tried again "
          "--retry-after later, and given up after its fourth failed attempt, with an alert for the emisor. A "
          "failure that is not the mail's own (SES refusing the key, the host's clock or the account, an "
          "unverified sender, SES throttling or not answering, a profile that lacks what the printed CFE needs) "
          "stops the run, which exits with mail_failed naming the cause; it gives no mail up, and the mails go on "
          "a later run once it is mended. A mail that went out and got no answer from SES, or one that is not "
          "SES's, may have gone: it waits --retry-after before it is tried again. Each mail is written in the "
          "ledger as leaving before it goes: a run that cannot write the ledger (a full or read-only disk) sends "
          "nothing, and a mail whose answer could not be recorded (the run killed, or the disk full since) waits "
          "--retry-after the same way; the text form lists the mails so held and when they may go. A buyer's "
          "address that SES's sandbox refuses holds that mail alone: it waits --retry-after, the other mails go, "
          "and the run exits with mail_failed. One deliver run at a time mails from a ledger: another waits for "
          "it to end, saying so on stderr; a dry run waits for none.",
      .effect = "email",
      .flags =
          {
              kLedgerFlag,
              MakeString("retry-after", false, "How long after a failed attempt a mail is tried again.", "30m"),
              kDryRunFlag,
          },
      .examples =
          {
              {"tesk-server deliver --ledger /data/emisores/210000000019.production.sqlite",
               "One run, as the timer does."},
          },
      .example_output = DeliverExample,
      .run = RunDeliver,
      .write_text = WriteDeliver,
  });

  // mail copies EmisorFlags() and appends every flag from CFENameFlags(), as print does, so a CFE
  // is named by --key or by --type, --series and --number. It then adds to, with true as its
  // second argument, and dry run last.
  std::vector<FlagSpec> mailFlags = EmisorFlags();
  for (auto& f : CFENameFlags()) mailFlags.push_back(f);
  mailFlags.push_back(MakeString("to", true, "The buyer's email address."));
  mailFlags.push_back(kDryRunFlag);
  // The effect is "ledger" rather than "email": in the description the request is only recorded,
  // and the mail leaves with the next deliver run.
  out.push_back({
      .name = "mail",
      .summary = "Have a CFE mailed to its buyer: again, or to another address",
      .description =
          "Asks for one CFE to be mailed to --to: again, or to another address than the sale's. Name the CFE by "
          "the --key it was issued with, or by --type, --series and --number. The mail goes out with the next "
          "delivery run.",
      .effect = "ledger",
      .flags = mailFlags,
      .examples =
          {
              {"tesk mail --key pedido-1001 --to compras@cliente.example --ledger "
               "/data/emisores/210000000019.production.sqlite",
               "Send order 1001's CFE again."},
              {"tesk mail --key pedido-1001 --to compras@cliente.example --ruc 210000000019",
               "Send order 1001's CFE again."},
          },
      .example_output = MailExample,
      .run = RunMail,
      .write_text = WriteMail,
  });

  // mail-events and inbox take kLedgersFlag, a directory of ledgers, rather than one ledger,
  // because each report or document is recorded in the ledger of the emisor it belongs to.
  out.push_back({
      .name = "mail-events",
      .summary = "Record SES's reports of bounced and complained mails to buyers; meant to run every few minutes",
      .description =
          "Takes the mail service's reports of bounced and complained mails to buyers from their Amazon SQS queue "
          "and records each in the ledger of the emisor that sent the mail, under --ledgers.",
      .effect = "ses-events",
      .flags = {kLedgersFlag, kDryRunFlag},
      .examples = {{"tesk-server mail-events --ledgers /data/emisores", "One run, as the timer does."}},
      .example_output = MailEventsExample,
      .run = RunMailEvents,
      .write_text = WriteMailEvents,
  });

  // The summary is split over two adjacent literals, which the compiler joins into one string.
  // certs names a directory read per emisor, as <RUC>.p12 and <RUC>.password according to the
  // help.
  out.push_back({
      .name = "inbox",
      .summary =
          "Take in the sobres and answers other emisores mail to the exchange mailboxes; meant to run every few "
          "minutes",
      .description =
          "Takes in the exchange mail of every emisor served: the sobres and answers other emisores mail to the "
          "exchange mailboxes, notified through Amazon SQS (TESK_INBOX_QUEUE) and read from Amazon S3. Each "
          "document is checked and recorded in its emisor's ledger under --ledgers, and a sobre is answered with "
          "the emisor's certificate from --certs. Running it again does nothing twice.",
      .effect = "mail-inbox",
      .flags =
          {
              kLedgersFlag,
              MakeString("certs", true,
                         "The directory with each emisor's certificate as <RUC>.p12 and its password as "
                         "<RUC>.password."),
              kDryRunFlag,
          },
      .examples = {{"tesk-server inbox --ledgers /data/emisores --certs /data/certs", "One run, as the timer does."}},
      .example_output = InboxExample,
      .run = RunInbox,
      .write_text = WriteInbox,
  });

  // month show adds only kMonthFlag through With, with no out or dry-run flag. It is the only
  // entry in this file without kDryRunFlag, its effect being "read".
  out.push_back({
      .name = "month show",
      .summary = "Show an emisor's month for its accountant: VAT by rate in pesos, and its mail",
      .description =
          "Sums the CFE issued in the month, by issue date, that count for VAT, in pesos and by rate: e-Tickets, "
          "e-Facturas and their debit notes add, their credit notes subtract, each at its own exchange rate. "
          "Collections carry no VAT and are listed apart, never summed; CFE DGI rejected are void and listed "
          "apart; those still without DGI's verdict count, with a warning. summary.purchases are the CFE other "
          "emisores sent through the exchange in the month, a partial help. mail says where the month's mail to "
          "the accountant stands: the profile's monthly_mail, who gets it, and each attempt.",
      .effect = "read",
      .flags = With(EmisorFlags(), {kMonthFlag}),
      .examples =
          {
              {"tesk month show --ledger /data/emisores/210000000019.production.sqlite --month 2026-12",
               "December, for the accountant."},
              {"tesk month show --ruc 210000000019 --month 2026-12", "December, for the accountant."},
          },
      .example_output = MonthShowExample,
      .run = RunMonthShow,
      .write_text = WriteMonthShow,
  });

  // Here out gets true as its second argument, as print's does, and the .xlsx workbook it names is
  // the command's product.
  out.push_back({
      .name = "month spreadsheet",
      .summary = "Write an emisor's month as a spreadsheet, one row per CFE",
      .description =
          "Writes to --out an .xlsx workbook: a sheet with the month's sums by VAT rate, one with every CFE issued "
          "in the month (date, type, series and number, receptor, currency and rate, amounts by rate in its "
          "currency and in pesos, DGI's verdict and whether it counts), and one with the CFE received through the "
          "exchange. Numbers and dates are cells of their kind, so they show with the reader's separators and add "
          "up.",
      .effect = "write",
      .flags = With(EmisorFlags(), {kMonthFlag, MakeString("out", true, "The new .xlsx file to write."), kDryRunFlag}),
      .examples =
          {
              {"tesk month spreadsheet --ledger /data/emisores/210000000019.production.sqlite --month 2026-12 --out "
               "diciembre.xlsx",
               "December's spreadsheet."},
              {"tesk month spreadsheet --ruc 210000000019 --month 2026-12 --out diciembre.xlsx",
               "December's spreadsheet."},
          },
      .example_output = MonthSpreadsheetExample,
      .run = RunMonthSpreadsheet,
      .write_text = WriteMonthSpreadsheet,
  });

  // The month mail help is assembled from three shared pieces, so description, client_description
  // and server_description stay identical where they overlap. This piece ends with a space, so
  // "...and to nobody without it. " plus "Without --month" yields exactly one space between the
  // sentences.
  const std::string monthMailStart =
      "Mails the month's summary, in Spanish, to the profile's monthly_mail recipients, with what its detail asks "
      "for: summary (the text alone), spreadsheet (and the .xlsx, the default) or pdfs (and the PDFs in a zip, "
      "unless they pass 10 MB: then the mail says to download them from the portal). include_collections lists "
      "the collections in the text; include_purchases adds the CFE received through the exchange. In a ledger of "
      "DGI's Testing it goes to the profile's testing_mail_to instead, marked as a test, and to nobody without it. ";
  // Starts with a space because each use appends it right after a sentence ending in a period,
  // "closes." in both description and server_description; client_description leaves it out.
  const std::string monthMailHeld =
      " A mail SES may have taken without saying so (its answer lost, or not SES's) counts as no failure and, "
      "with --ledger, is held a day before it goes again, with --month too: data.waiting says may_have_gone.";
  // Also begins with a space, for the same reason, and comes last in description and
  // server_description only.
  const std::string monthMailSending =
      " It sends through Amazon SES with AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_REGION, from "
      "TESK_MAIL_FROM, with replies to TESK_MAIL_REPLY_TO if set, and names the portal at TESK_PORTAL_URL if set. "
      "With --ledger, while another month mail run mails from the ledger it waits for that one to end, saying "
      "so on stderr; a dry run waits for none.";
  // description joins the shared start, the scheduled run without --month, the held-mail piece,
  // the --month case including the tesk API with --ruc, and the sending piece. client_description
  // keeps only the start and the API case, and server_description is description without the API
  // route. Every + has a std::string on its left, so no two bare literals are ever added. Unlike
  // kMonthFlag in show and spreadsheet, month is built here with false, since left out it means
  // the month that is due.
  out.push_back({
      .name = "month mail",
      .summary = "Mail an emisor's month to its accountant; without --month, the one due, as the hourly run does",
      .description =
          monthMailStart +
          "Without --month (only with --ledger), it mails the month before the current one, in Montevideo, once "
          "DGI received the daily report of its last day, and only once: data.waiting says why not yet. A mail SES "
          "does not take is in data.failure and tried again on the next run; after three failed runs a "
          "monthly_mail_failed alert opens for Orvalia, which tesk-server notify mails and the run that sends it "
          "closes." +
          monthMailHeld +
          " With --month it mails that month now, with --ledger or through the tesk API with --ruc "
          "(admin): sent after DGI received the last day's report it is the month's mail, and the schedule does "
          "not repeat it; before, it says it is preliminary and the final one still goes." +
          monthMailSending,
      .client_description =
          monthMailStart +
          "It mails --month now, through the tesk API as an admin of the emisor: sent after DGI received the daily "
          "report of the month's last day it is the month's mail, and the schedule does not repeat it; before, it "
          "says it is preliminary and the final one still goes.",
      .server_description =
          monthMailStart +
          "Without --month it mails the month before the current one, in Montevideo, once DGI received the daily "
          "report of its last day, and only once: data.waiting says why not yet. A mail SES does not take is in "
          "data.failure and tried again on the next run; after three failed runs a monthly_mail_failed alert "
          "opens for Orvalia, which tesk-server notify mails and the run that sends it closes." +
          monthMailHeld +
          " With --month it mails that month now: sent after DGI received the last day's report it is the month's mail, and the schedule does "
          "not repeat it; before, it says it is preliminary and the final one still goes." +
          monthMailSending,
      .effect = "email",
      .flags = With(EmisorFlags(),
                    {
                        MakeString("month", false,
                                   "The month to mail now, AAAA-MM. Left out, the month that is due, if any."),
                        kAlertsOKFlag,
                        kDryRunFlag,
                    }),
      .examples =
          {
              {"tesk month mail --ledger /data/emisores/210000000019.production.sqlite",
               "The hourly run: the month that is due, once."},
              {"tesk month mail --ruc 210000000019 --month 2026-12 --dry-run", "See December's mail before sending it."},
          },
      .example_output = MonthMailExample,
      .run = RunMonthMail,
      .write_text = WriteMonthMail,
  });

  // The seven entries go back in push order.
  return out;
}

}  // namespace tesk::cli
